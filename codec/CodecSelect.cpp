/*
 * Chooses, builds and opens the codec class for an open request. firstChoice reads only the first
 * framework entry, and only for H.264. makeDecoder and makeEncoder build the chosen class over the
 * shared area. openDecoder and openEncoder then run init(), retrying once with fallbackChoice when
 * a CUDA codec throws its family's exception. The encoder path also refuses an encoder that init()
 * left closed.
 */
#include "CodecSelect.h"

#include <cstring>

#include "CudaDecoder.h"
#include "CudaEncoder.h"
#include "FFmpegDecoder.h"
#include "FFmpegEncoder.h"
#include "OpenH264Decoder.h"
#include "OpenH264Encoder.h"
#include "ShmArea.h"

namespace {

enum class Choice { kPlain, kOpenH264, kCuda };

// Entries are compared exactly, and splitFrameworks does not trim, so " CUDA" with a leading space
// falls through to kPlain like any unknown name.
Choice firstChoice(const std::vector<std::string>& frameworks, bool h264) {
  if (!h264 || frameworks.empty()) return Choice::kPlain;
  if (frameworks[0] == "OPENH264") return Choice::kOpenH264;
  if (frameworks[0] == "CUDA") return Choice::kCuda;
  return Choice::kPlain;
}

// The choice after a CUDA failure: the second entry when it names OpenH264.
Choice fallbackChoice(const std::vector<std::string>& frameworks) {
  // e.g. {"CUDA","OPENH264"} gives kOpenH264, while {"CUDA"} or {"CUDA","FFMPEG"} gives kPlain.
  return frameworks.size() > 1 && frameworks[1] == "OPENH264" ? Choice::kOpenH264
                                                               : Choice::kPlain;
}

// A null codec name counts as not H.264, so it is served by the plain choice.
bool isH264(const char* codec) { return codec != nullptr && std::strcmp(codec, "H264") == 0; }

// Worker form over `area`; a null area gives a codec without one (the host
// bridge's case).
template <class Codec>
std::unique_ptr<Codec> make(const std::string& name, const std::shared_ptr<ShmArea>& area) {
  return std::make_unique<Codec>(name, area);
}

std::unique_ptr<AbstractDecoder> makeDecoder(Choice choice, const std::string& name,
                                             const std::shared_ptr<ShmArea>& area) {
  switch (choice) {
    case Choice::kOpenH264:
      return make<OpenH264Decoder>(name, area);
    case Choice::kCuda:
      return make<CudaDecoder>(name, area);
    case Choice::kPlain:
      break;
  }
  // kPlain leaves the switch and reaches this line, so the plain decoder is the default.
  return make<FFmpegDecoder>(name, area);
}

std::unique_ptr<AbstractEncoder> makeEncoder(Choice choice, bool h264, const std::string& name,
                                             const std::shared_ptr<ShmArea>& area,
                                             const PlainH264EncoderMaker& plainH264) {
  switch (choice) {
    case Choice::kOpenH264:
      return make<OpenH264Encoder>(name, area);
    case Choice::kCuda:
      return make<CudaEncoder>(name, area);
    case Choice::kPlain:
      break;
  }
  // Only a kPlain H.264 request reaches the maker; an empty std::function tests false and falls to
  // FFmpegEncoder.
  if (h264 && plainH264) return plainH264(name);
  return make<FFmpegEncoder>(name, area);
}

}  // namespace

std::vector<std::string> splitFrameworks(const std::string& list) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // The "<=" lets a final piece after the last comma be seen. "CUDA,,OPENH264" gives "CUDA" (start
  // 0, comma 4), skips the empty piece at 5, then "OPENH264" (start 6, comma set to size 14), and
  // stops at start 15. An empty list gives no pieces.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) pieces.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

std::unique_ptr<AbstractDecoder> openDecoder(const std::vector<std::string>& frameworks,
                                             DecodeOpenStruct* record, const std::string& name,
                                             std::shared_ptr<ShmArea> area) {
  const Choice choice = firstChoice(frameworks, isH264(record->codec));
  // Only this path retries. The decoder built in the try block is destroyed when the exception
  // leaves that scope, before the fallback is built.
  if (choice == Choice::kCuda) {
    try {
      std::unique_ptr<AbstractDecoder> decoder = makeDecoder(choice, name, area);
      decoder->init(record);
      return decoder;
    } catch (const DecoderException&) {
      // No usable GPU decoder: the partly built one is gone; take the next.
    }
    // The fallback's init() is not guarded, so its DecoderException reaches the caller.
    std::unique_ptr<AbstractDecoder> decoder = makeDecoder(fallbackChoice(frameworks), name, area);
    decoder->init(record);
    return decoder;
  }
  std::unique_ptr<AbstractDecoder> decoder = makeDecoder(choice, name, area);
  decoder->init(record);
  return decoder;
}

std::unique_ptr<AbstractEncoder> openEncoder(const std::vector<std::string>& frameworks,
                                             EncodeOpenStruct* record, const std::string& name,
                                             std::shared_ptr<ShmArea> area,
                                             const PlainH264EncoderMaker& plainH264) {
  const bool h264 = isH264(record->codec);
  const Choice choice = firstChoice(frameworks, h264);
  std::unique_ptr<AbstractEncoder> encoder;
  if (choice == Choice::kCuda) {
    try {
      encoder = makeEncoder(choice, h264, name, area, plainH264);
      encoder->init(record);
    } catch (const EncoderException&) {
      // Destroys the CUDA encoder, closing any back end it opened, before the fallback is built.
      encoder.reset();
    }
  }
  // Reached for every non-CUDA choice, where next equals choice, and after a caught CUDA failure.
  if (!encoder) {
    const Choice next = choice == Choice::kCuda ? fallbackChoice(frameworks) : choice;
    encoder = makeEncoder(next, h264, name, area, plainH264);
    encoder->init(record);
  }
  // An encoder whose back end refused to open without throwing would
  // otherwise be reported as open and then encode nothing.
  if (!encoder->isOpen()) throw EncoderException("Can not open encoder");
  return encoder;
}
