// Placeholder until the encoder back ends land: every family reports that it
// cannot open, so an open request is answered with a clear failure.
#include "CodecFactory.h"

namespace {

class UnavailableEncoder : public AbstractEncoder {
 public:
  explicit UnavailableEncoder(const std::string& name) : AbstractEncoder(name) {}
  void init(EncodeOpenStruct*) override {
    throw EncoderException("Encoder back ends are not available in this build");
  }
  void destroy() override {}
  void encode(unsigned char*, int, int, long, int, int, int, EncodeResult*, void*) override {}
  void setResolution(int, int) override {}
};

}  // namespace

std::unique_ptr<AbstractEncoder> createEncoder(CodecFamily, const std::string& name) {
  return std::make_unique<UnavailableEncoder>(name);
}
