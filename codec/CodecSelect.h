// Which codec class serves an open request, shared by every host of the codec
// library (the worker process and the JVM bridges).
//
// The back-end list ("framework") is a comma-separated preference list. Its
// first entry picks the family for H.264: "OPENH264" -> OpenH264, "CUDA" ->
// CUDA; anything else, and every other codec name, is served by FFmpeg (or,
// for H.264 encoders, by the caller's plain H.264 maker). A CUDA codec whose
// construction or init throws is deleted and replaced by the second entry's
// choice when that is "OPENH264" (H.264 only), otherwise by the plain choice;
// the CUDA failure's text is dropped. No other path falls back.
#ifndef CODEC_CODEC_SELECT_H
#define CODEC_CODEC_SELECT_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AbstractDecoder.h"
#include "AbstractEncoder.h"

class ShmArea;

// Cuts `list` at every ","; empty pieces are dropped, pieces are not trimmed.
std::vector<std::string> splitFrameworks(const std::string& list);

// Opens a decoder named `name` over `area`, the session's shared mapping
// (null: a codec without an area, as the host bridge builds them). Returns an
// open decoder, never null. Throws DecoderException when the chosen decoder
// (or the fall-back after CUDA) fails to initialise; the failed decoder is
// closed and deleted first, so nothing leaks. `record` is read during init
// only.
std::unique_ptr<AbstractDecoder> openDecoder(const std::vector<std::string>& frameworks,
                                             DecodeOpenStruct* record, const std::string& name,
                                             std::shared_ptr<ShmArea> area);

// Makes the encoder that serves plain H.264 (see the file comment). Empty:
// FFmpegEncoder, as the worker does. The JVM bridge passes one that prefers
// x264 and falls back to OpenH264.
using PlainH264EncoderMaker =
    std::function<std::unique_ptr<AbstractEncoder>(const std::string& name)>;

// Opens an encoder like openDecoder. Returns an open encoder (isOpen()),
// never null. Throws EncoderException when the chosen encoder fails to
// initialise, including an encoder whose back end refused to open without
// throwing ("Can not open encoder"); the failed encoder is closed and
// deleted first.
std::unique_ptr<AbstractEncoder> openEncoder(const std::vector<std::string>& frameworks,
                                             EncodeOpenStruct* record, const std::string& name,
                                             std::shared_ptr<ShmArea> area,
                                             const PlainH264EncoderMaker& plainH264 = {});

#endif
