// Placeholder until the decoder back ends land: every family reports that it
// cannot open, so an open request is answered with a clear failure.
#include "CodecFactory.h"

namespace {

class UnavailableDecoder : public AbstractDecoder {
 public:
  explicit UnavailableDecoder(const std::string& name) : AbstractDecoder(name) {}
  void init(DecodeOpenStruct*) override {
    throw DecoderException("Decoder back ends are not available in this build");
  }
  void destroy() override {}
  int decode(void*, int, int, long, DecodeResultStruct*, void**, int, int, int) override {
    return -1;
  }
  void setResolution(int, int) override {}
  std::pair<int, int> getVideoResolution() override { return {0, 0}; }
  void setExtraDataBuffer(void*, int) override {}
};

}  // namespace

std::unique_ptr<AbstractDecoder> createDecoder(CodecFamily, const std::string& name) {
  return std::make_unique<UnavailableDecoder>(name);
}
