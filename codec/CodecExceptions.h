// Exceptions thrown by codec init(). Both are thrown by value; callers put
// what() into their failure replies.
//
// DecoderException deliberately has no base class, so a std::exception handler
// does not catch it: decoder open failures must be handled explicitly.
#ifndef CODEC_CODEC_EXCEPTIONS_H
#define CODEC_CODEC_EXCEPTIONS_H

#include <exception>
#include <string>

class DecoderException {
 public:
  explicit DecoderException(std::string message) : message_(std::move(message)) {}
  virtual ~DecoderException() = default;
  virtual const char* what() const noexcept { return message_.c_str(); }

 private:
  std::string message_;
};

class EncoderException : public std::exception {
 public:
  explicit EncoderException(std::string message) : message_(std::move(message)) {}
  ~EncoderException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

#endif
