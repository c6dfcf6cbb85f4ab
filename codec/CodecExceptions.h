// Exceptions of the codec library, all under one std::exception base, so that
// any std::exception handler (the worker's reply guard, the JVM bridges' one
// catch point) reports the real text. Thrown by value by codec init() and
// codec selection; callers put what() into their failure replies.
#ifndef CODEC_CODEC_EXCEPTIONS_H
#define CODEC_CODEC_EXCEPTIONS_H

#include <exception>
#include <string>

class CodecException : public std::exception {
 public:
  explicit CodecException(std::string message) : message_(std::move(message)) {}
  ~CodecException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A decoder that cannot be opened.
class DecoderException : public CodecException {
 public:
  using CodecException::CodecException;
};

// An encoder that cannot be opened.
class EncoderException : public CodecException {
 public:
  using CodecException::CodecException;
};

#endif
