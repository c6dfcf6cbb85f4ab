// The message layouts shared by the router, the workers and the core client:
// built and recognised in-process, and checked against what real REQ and
// ROUTER sockets put on the wire, so that a layout and the socket type it
// stands for cannot drift apart.
#include <gtest/gtest.h>

#include <czmq.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Frames.h"

namespace {

using Frames = std::vector<std::string>;

const std::string kBinary("\0\x01payload\xff", 10);

TEST(MessageLayouts, BuildersMakeTheDocumentedFrames) {
  EXPECT_EQ((Frames{"", "abc"}), frameTexts(sessionMessage("abc").get()));
  EXPECT_EQ((Frames{"", kBinary}), frameTexts(sessionMessage(kBinary).get()));
  EXPECT_EQ((Frames{"", "42"}), frameTexts(workerHello("42").get()));
  EXPECT_EQ((Frames{"", ""}), frameTexts(emptyAnswer().get()));
  EXPECT_EQ((Frames{"", kBinary}), sessionFrames(kBinary));
}

TEST(MessageLayouts, SessionPayloadOnlyBehindAnEmptyDelimiter) {
  struct Case {
    const char* what;
    Frames frames;
    std::optional<std::string> payload;
  };
  const std::vector<Case> cases = {
      {"request", {"", "abc"}, "abc"},
      {"binary payload", {"", kBinary}, kBinary},
      {"further frames", {"", "abc", "extra", "frames"}, "abc"},
      {"empty answer", {"", ""}, ""},
      {"no frames", {}, std::nullopt},
      {"delimiter alone", {""}, std::nullopt},
      {"no delimiter", {"abc"}, std::nullopt},
      {"delimiter not empty", {"x", "abc"}, std::nullopt},
      {"payload first", {"abc", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both forms give the same answer.
    EXPECT_EQ(c.payload, sessionPayload(c.frames)) << c.what;
    const ZmsgPtr message = messageOf(c.frames);
    zframe_t* payload = sessionPayload(message.get());
    EXPECT_EQ(c.payload.has_value(), payload != nullptr) << c.what;
    if (payload != nullptr) {
      EXPECT_EQ(*c.payload, frameText(payload)) << c.what;
    }
    // The message is left whole.
    EXPECT_EQ(c.frames, frameTexts(message.get())) << c.what;
  }
}

TEST(MessageLayouts, HelloNamesItsSecondFrame) {
  struct Case {
    const char* what;
    Frames frames;
    std::optional<std::string> sessionId;
  };
  const std::vector<Case> cases = {
      {"hello", {"", "41"}, "41"},
      {"further frames ignored", {"", "41", "x"}, "41"},
      {"any bytes: the caller checks them", {"", kBinary}, kBinary},
      {"empty id frame", {"", ""}, ""},
      {"no frames", {}, std::nullopt},
      {"delimiter alone", {""}, std::nullopt},
  };
  for (const Case& c : cases) {
    const ZmsgPtr message = messageOf(c.frames);
    EXPECT_EQ(c.sessionId, helloSessionId(message.get())) << c.what;
  }
  EXPECT_EQ(std::optional<std::string>("7"), helloSessionId(workerHello("7").get()));
}

// A ROUTER socket and a REQ socket connected to it over inproc, as the
// router's sockets and a worker's (or a core session peer's) are.
class ReqToRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string endpoint =
        "inproc://frames-test-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    router_.reset(zsock_new(ZMQ_ROUTER));
    ASSERT_TRUE(router_);
    ASSERT_EQ(0, zsock_bind(router_.get(), "%s", endpoint.c_str()));
    req_.reset(zsock_new(ZMQ_REQ));
    ASSERT_TRUE(req_);
    zsock_set_identity(req_.get(), kIdentity);
    ASSERT_EQ(0, zsock_connect(req_.get(), "%s", endpoint.c_str()));
    zsock_set_rcvtimeo(router_.get(), 5000);
    zsock_set_rcvtimeo(req_.get(), 5000);
  }

  // What the router holds once it took the identity off.
  ZmsgPtr receiveAtRouter() {
    ZmsgPtr message(zmsg_recv(router_.get()));
    if (!message) return nullptr;
    ZframePtr identity = popFrame(message.get());
    EXPECT_EQ(kIdentity, frameText(identity.get()));
    return message;
  }

  // Sends `frames` (a layout after the identity) from the router to the REQ
  // socket.
  bool sendFromRouter(ZmsgPtr frames) {
    zmsg_pushstr(frames.get(), kIdentity);
    zmsg_t* raw = frames.release();
    return zmsg_send(&raw, router_.get()) == 0;
  }

  static constexpr const char* kIdentity = "42";
  ZsockPtr router_;
  ZsockPtr req_;
};

TEST_F(ReqToRouter, RequestArrivesAsASessionMessage) {
  // A REQ socket sends the payload alone; the delimiter is its envelope.
  ASSERT_EQ(static_cast<int>(kBinary.size()),
            zmq_send(zsock_resolve(req_.get()), kBinary.data(), kBinary.size(), 0));
  ZmsgPtr message = receiveAtRouter();
  ASSERT_TRUE(message);
  zframe_t* payload = sessionPayload(message.get());
  ASSERT_NE(nullptr, payload);
  EXPECT_EQ(kBinary, frameText(payload));
}

TEST_F(ReqToRouter, WorkerHelloArrivesAsAHello) {
  // As the worker says it: one string frame holding its session id.
  ASSERT_EQ(0, zsock_send(req_.get(), "s", "41"));
  ZmsgPtr message = receiveAtRouter();
  ASSERT_TRUE(message);
  EXPECT_EQ(frameTexts(workerHello("41").get()), frameTexts(message.get()));
  EXPECT_EQ(std::optional<std::string>("41"), helloSessionId(message.get()));
}

TEST_F(ReqToRouter, ReplyAndEmptyAnswerReachTheReqSocket) {
  const std::vector<std::string> answers = {kBinary, std::string()};
  for (const std::string& answer : answers) {
    ASSERT_EQ(0, zsock_send(req_.get(), "s", "request"));
    ASSERT_TRUE(receiveAtRouter());
    ASSERT_TRUE(sendFromRouter(answer.empty() ? emptyAnswer() : sessionMessage(answer)));
    // The REQ socket takes the delimiter off: the payload alone arrives.
    ZmsgPtr reply(zmsg_recv(req_.get()));
    ASSERT_TRUE(reply);
    EXPECT_EQ((Frames{answer}), frameTexts(reply.get()));
  }
}

}  // namespace
