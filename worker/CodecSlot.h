// A session's place for one codec (its decoder or its encoder): what an open
// does to it, whether it can serve a request, and its release. The decode and
// encode sessions differ only in the codec kind and its exception.
#ifndef ROUTER_CODEC_SLOT_H
#define ROUTER_CODEC_SLOT_H

#include <memory>
#include <string>
#include <utility>

#include "SessionArea.h"

template <class Codec, class OpenException>
class CodecSlot {
 public:
  // `kind` ("decoder", "encoder") names the codec in refusals.
  explicit CodecSlot(const char* kind) : kind_(kind) {}
  ~CodecSlot() { release(); }
  CodecSlot(const CodecSlot&) = delete;
  CodecSlot& operator=(const CodecSlot&) = delete;

  // Replaces the codec: releases the old one first (so its back end does not
  // outlive its replacement's start), takes the session's area (mapped by the
  // first open that needs it) and fills the slot with `openCodec(area)`,
  // which returns an open codec or throws OpenException. False, with the
  // reason in `*message`, when the area cannot be mapped or the open throws;
  // the slot is then empty. Other exceptions leave here.
  template <class OpenCodec>
  bool open(SessionArea& area, std::string* message, OpenCodec&& openCodec) {
    release();
    openFailed_ = true;
    std::shared_ptr<ShmArea> mapped = area.acquire(message);
    // Without the area no request could be served: say so now, not at every
    // later request.
    if (!mapped) return false;
    try {
      codec_ = openCodec(std::move(mapped));
    } catch (const OpenException& e) {
      *message = e.what();
      return false;
    }
    openFailed_ = false;
    return true;
  }

  // The codec when it can serve requests; otherwise null, with the reason as
  // `reply`'s message.
  template <class Reply>
  Codec* usable(Reply* reply) const {
    if (codec_ && codec_->isOpen()) return codec_.get();
    reply->set_message(openFailed_
                           ? std::string("The ") + kind_ + " of this session failed to open"
                           : std::string("No ") + kind_ + " is open in this session");
    return nullptr;
  }

  Codec* operator->() const { return codec_.get(); }

  // Closes the codec, if any, and deletes it.
  void release() {
    if (!codec_) return;
    codec_->destroy();
    codec_.reset();
  }

 private:
  const char* const kind_;
  std::unique_ptr<Codec> codec_;
  bool openFailed_ = false;  // the last open failed (tells why the slot is empty)
};

#endif
