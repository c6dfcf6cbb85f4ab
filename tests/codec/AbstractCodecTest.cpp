// The codec base: mapping of the session's shared-memory area (and refusing
// names and files that must not be mapped), the destructor's unmapping, the
// host-form constructor, the exception classes and virtual destruction.
//
// Areas are real files under /dev/shm with large random decimal names; every
// file a test creates is removed by its owner object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <ostream>
#include <string>

#include "AbstractDecoder.h"
#include "AbstractEncoder.h"
#include "MutexProvider.h"
#include "media_limits.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// ---- Test-only concrete codecs ----------------------------------------------

// Counts destructor runs of the concrete classes and, when asked, says so on
// stdout, so a test can see that it ran and in what order relative to the base.
int concreteDestructorRuns = 0;
bool announceDestruction = false;

class ProbeDecoder : public AbstractDecoder {
 public:
  explicit ProbeDecoder(std::string name) : AbstractDecoder(std::move(name)) { setUp(); }
  ProbeDecoder(std::string name, void* area) : AbstractDecoder(std::move(name), area) { setUp(); }
  ~ProbeDecoder() override {
    ++concreteDestructorRuns;
    if (announceDestruction) std::cout << "ProbeDecoder gone" << std::endl;
  }

  // Fails the way a real decoder does when its back end will not open.
  void init(DecodeOpenStruct* open) override {
    if (open == nullptr || open->codec == nullptr) throw DecoderException("Decoder open failed");
    debugEnabled = open->debug == 1;
  }
  void destroy() override {}
  int decode(void*, int, int, long, DecodeResultStruct*, void**, int, int, int) override {
    return -1;
  }
  void setResolution(int, int) override {}
  std::pair<int, int> getVideoResolution() override { return {0, 0}; }
  void setExtraDataBuffer(void*, int) override {}

 private:
  void setUp() {
    type = kFamilyFFmpeg;
    lock = MutexProvider::getInstance()->getLock(MUTEX_FFMPEG);
  }
};

class ProbeEncoder : public AbstractEncoder {
 public:
  explicit ProbeEncoder(std::string name) : AbstractEncoder(std::move(name)) { setUp(); }
  ProbeEncoder(std::string name, void* area) : AbstractEncoder(std::move(name), area) { setUp(); }
  ~ProbeEncoder() override {
    ++concreteDestructorRuns;
    if (announceDestruction) std::cout << "ProbeEncoder gone" << std::endl;
  }

  void init(EncodeOpenStruct* open) override {
    if (open == nullptr || open->codec == nullptr) throw EncoderException("Encoder open failed");
    debugEnabled = open->debug;
  }
  void destroy() override {}
  void encode(unsigned char*, int, int, long, int, int, int, EncodeResult*, void*) override {}
  void setResolution(int, int) override {}

 private:
  void setUp() {
    type = kFamilyOpenH264;
    lock = MutexProvider::getInstance()->getLock(MUTEX_OPENH264);
  }
};

// ---- Shared-memory files ----------------------------------------------------

constexpr off_t kArea = media::kShmAreaSize;

// A decimal name nobody else uses: 18 random digits.
std::string uniqueSessionName() {
  static std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<uint64_t> dist(100000000000000000ULL, 999999999999999999ULL);
  return std::to_string(dist(rng));
}

// Owns one file under /dev/shm: created with `size` zero bytes (or not at
// all with size < 0, to reserve a name), removed on destruction.
class ShmFile {
 public:
  explicit ShmFile(off_t size) : name_(uniqueSessionName()), path_("/dev/shm/" + name_) {
    if (size < 0) return;
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      ADD_FAILURE() << "cannot create " << path_ << ": " << std::strerror(errno);
      return;
    }
    if (ftruncate(fd, size) != 0) ADD_FAILURE() << "ftruncate: " << std::strerror(errno);
    close(fd);
  }
  ~ShmFile() { unlink(path_.c_str()); }
  ShmFile(const ShmFile&) = delete;
  ShmFile& operator=(const ShmFile&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool exists() const { return access(path_.c_str(), F_OK) == 0; }

 private:
  std::string name_;
  std::string path_;
};

// True when the process has a mapping of `path` (per /proc/self/maps).
bool isMapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

// Builds a worker-form codec and returns it with what it printed.
struct Built {
  std::unique_ptr<AbstractDecoder> codec;
  std::string out;
  std::string err;
};

Built buildWorkerDecoder(const std::string& name) {
  Built b;
  CaptureStdout();
  CaptureStderr();
  b.codec = std::make_unique<ProbeDecoder>(name);
  b.err = GetCapturedStderr();
  b.out = GetCapturedStdout();
  return b;
}

// Deletes the codec and returns what its destructors printed.
std::string destroyAndCapture(std::unique_ptr<AbstractDecoder> codec) {
  CaptureStdout();
  codec->destroy();
  codec.reset();
  return GetCapturedStdout();
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- Mapping an area --------------------------------------------------------

TEST(ShmArea, ExistingAreaIsMappedAndUnmappedByTheDestructor) {
  ShmFile file(kArea);
  Built b = buildWorkerDecoder(file.name());
  EXPECT_EQ(b.out, "Allocate memory map \n");
  EXPECT_EQ(b.err, "");
  ASSERT_NE(b.codec->getShmArea(), nullptr);
  EXPECT_TRUE(isMapped(file.path()));
  // The whole area is usable, first byte to last.
  b.codec->getShmArea()[0] = 1;
  b.codec->getShmArea()[kArea - 1] = 2;

  EXPECT_EQ(destroyAndCapture(std::move(b.codec)), "Unmap shmArea...\n");
  EXPECT_FALSE(isMapped(file.path()));
  // The worker removes the file at its end, not the codec.
  EXPECT_TRUE(file.exists());
}

// What the core writes, the codec sees, and what the codec writes, another
// process sees: the mapping is shared, not a private copy.
TEST(ShmArea, WritesAreVisibleToAnotherProcessBothWays) {
  ShmFile file(kArea);
  ProbeEncoder* raw = nullptr;
  CaptureStdout();
  auto codec = std::unique_ptr<AbstractEncoder>(raw = new ProbeEncoder(file.name()));
  GetCapturedStdout();
  unsigned char* area = codec->getShmArea();
  ASSERT_NE(area, nullptr);
  area[0] = 0xA1;
  area[kArea / 2] = 0xB2;
  area[kArea - 1] = 0xC3;

  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mapping of its own, as the core would have; not the inherited one.
    const int fd = open(file.path().c_str(), O_RDWR);
    if (fd < 0) _exit(10);
    void* m = mmap(nullptr, kArea, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) _exit(11);
    auto* peer = static_cast<unsigned char*>(m);
    if (peer[0] != 0xA1 || peer[kArea / 2] != 0xB2 || peer[kArea - 1] != 0xC3) _exit(12);
    peer[1] = 0xD4;
    peer[kArea - 2] = 0xE5;
    munmap(m, kArea);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10 open, 11 mmap, 12 the codec's writes were not seen";
  EXPECT_EQ(area[1], 0xD4);
  EXPECT_EQ(area[kArea - 2], 0xE5);
  EXPECT_EQ(raw->getType(), kFamilyOpenH264);

  CaptureStdout();
  codec->destroy();
  codec.reset();
  EXPECT_EQ(GetCapturedStdout(), "Unmap shmArea...\n");
}

// Files of at least the area's size are mapped; shorter ones would kill the
// process with SIGBUS on the first touch past their end, so they are refused.
struct SizeCase {
  const char* label;
  off_t size;
  bool mapped;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class ShmAreaFileSize : public testing::TestWithParam<SizeCase> {};

TEST_P(ShmAreaFileSize, OnlyFilesOfAtLeastTheAreaSizeAreMapped) {
  const SizeCase c = GetParam();
  ShmFile file(c.size);
  Built b = buildWorkerDecoder(file.name());
  EXPECT_EQ(b.out, "Allocate memory map \n");
  if (c.mapped) {
    ASSERT_NE(b.codec->getShmArea(), nullptr);
    EXPECT_EQ(b.err, "");
    b.codec->getShmArea()[kArea - 1] = 0x5a;  // last byte of the area is backed
    EXPECT_EQ(destroyAndCapture(std::move(b.codec)), "Unmap shmArea...\n");
  } else {
    EXPECT_EQ(b.codec->getShmArea(), nullptr);
    EXPECT_TRUE(startsWith(b.err, "cons: Shared memory failed: " + file.path() + " ")) << b.err;
    EXPECT_EQ(b.err.find('\n'), b.err.size() - 1) << "one line: " << b.err;
    EXPECT_FALSE(isMapped(file.path()));
    EXPECT_EQ(destroyAndCapture(std::move(b.codec)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShmAreaFileSize,
    testing::Values(SizeCase{"Empty", 0, false}, SizeCase{"OnePage", 4096, false},
                    SizeCase{"OneByteShort", kArea - 1, false}, SizeCase{"Exact", kArea, true},
                    SizeCase{"Longer", kArea + 1, true}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.label; });

// ---- Host form ----------------------------------------------------------------

TEST(HostForm, NullAreaMapsNothingAndPrintsNothing) {
  CaptureStdout();
  CaptureStderr();
  auto codec = std::unique_ptr<AbstractDecoder>(new ProbeDecoder("aZ09bY18cX", nullptr));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(codec->getShmArea(), nullptr);
  EXPECT_EQ(destroyAndCapture(std::move(codec)), "");
}

// A handed-over area is owned by the codec from then on: the destructor
// unmaps it. Also shows the destructor order through a base pointer:
// concrete class first, then the base.
TEST(HostForm, HandedOverAreaIsUnmappedAfterTheConcreteDestructorRuns) {
  void* m = mmap(nullptr, kArea, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  CaptureStdout();
  std::unique_ptr<AbstractDecoder> codec(new ProbeDecoder("hostname01", m));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(codec->getShmArea(), m);

  announceDestruction = true;
  const int before = concreteDestructorRuns;
  const std::string printed = destroyAndCapture(std::move(codec));
  announceDestruction = false;
  EXPECT_EQ(printed, "ProbeDecoder gone\nUnmap shmArea...\n");
  EXPECT_EQ(concreteDestructorRuns, before + 1);

  // mincore fails with ENOMEM on an address range that is no longer mapped.
  unsigned char vec[1];
  errno = 0;
  EXPECT_EQ(mincore(m, 4096, vec), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(HostForm, DeletingAnEncoderThroughTheBasePointerRunsTheConcreteDestructor) {
  const int before = concreteDestructorRuns;
  AbstractEncoder* enc = new ProbeEncoder("k3Jd93Hs0a", nullptr);
  enc->destroy();
  delete enc;
  EXPECT_EQ(concreteDestructorRuns, before + 1);
}

TEST(CodecFlags, PoolSwitchStartsOff) {
  // Only the host bridge turns it on; the transcoder relies on it being off.
  EXPECT_FALSE(AbstractDecoder::usingBufferPool);
}

// ---- Exceptions -----------------------------------------------------------------

// A std::exception handler must not swallow a decoder's open failure: callers
// handle DecoderException explicitly.
TEST(CodecExceptions, StdExceptionHandlerDoesNotCatchDecoderException) {
  ProbeDecoder dec("d1", nullptr);
  DecodeOpenStruct open{};
  bool byStd = false;
  std::string message;
  try {
    try {
      dec.init(&open);
    } catch (const std::exception&) {
      byStd = true;
    }
  } catch (const DecoderException& e) {
    message = e.what();
  }
  EXPECT_FALSE(byStd);
  EXPECT_EQ(message, "Decoder open failed");
  EXPECT_FALSE(dec.debug());
  dec.destroy();
}

TEST(CodecExceptions, StdExceptionHandlerCatchesEncoderException) {
  ProbeEncoder enc("e1", nullptr);
  EncodeOpenStruct open{};
  std::string message;
  try {
    enc.init(&open);
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Encoder open failed");
  enc.destroy();
}

TEST(CodecExceptions, ExceptionsKeepTheirMessageWhenCopied) {
  const DecoderException d("first");
  const DecoderException dc(d);
  const EncoderException e("second");
  const EncoderException ec(e);
  EXPECT_STREQ(dc.what(), "first");
  EXPECT_STREQ(ec.what(), "second");
}

// ---- Error paths: areas that must not be mapped -------------------------------

TEST(ShmAreaErrors, MissingAreaFileGivesACodecWithoutAreaAndTheExactLines) {
  ShmFile absent(-1);  // a name only; no file
  Built b = buildWorkerDecoder(absent.name());
  EXPECT_EQ(b.out, "Allocate memory map \n");
  EXPECT_EQ(b.err, "cons: Shared memory failed: " + absent.path() + " " + std::strerror(ENOENT) +
                       "\n");
  EXPECT_EQ(b.codec->getShmArea(), nullptr);
  // Nothing was created on the way.
  EXPECT_FALSE(absent.exists());
  // No area, so the destructor says nothing about unmapping.
  EXPECT_EQ(destroyAndCapture(std::move(b.codec)), "");
}

TEST(ShmAreaErrors, DirectoryWithASessionNameIsNotMapped) {
  ShmFile name(-1);
  ASSERT_EQ(mkdir(name.path().c_str(), 0700), 0);
  Built b = buildWorkerDecoder(name.name());
  rmdir(name.path().c_str());
  EXPECT_EQ(b.out, "Allocate memory map \n");
  EXPECT_TRUE(startsWith(b.err, "cons: Shared memory failed: " + name.path() + " ")) << b.err;
  EXPECT_EQ(b.codec->getShmArea(), nullptr);
}

// The area's name comes from a request. Anything but a plain decimal session
// id is refused before the file system is touched, even when the path it
// spells leads to a perfectly good area ("{id}" stands for the name of an
// existing, full-size area file).
struct BadName {
  const char* label;
  const char* pattern;
};

void PrintTo(const BadName& c, std::ostream* os) { *os << c.label; }

class ShmAreaBadName : public testing::TestWithParam<BadName> {};

TEST_P(ShmAreaBadName, NameThatIsNotAPlainSessionIdIsRefused) {
  ShmFile real(kArea);
  std::string name = GetParam().pattern;
  const size_t at = name.find("{id}");
  if (at != std::string::npos) name.replace(at, 4, real.name());

  Built b = buildWorkerDecoder(name);
  EXPECT_EQ(b.out, "Allocate memory map \n");
  EXPECT_TRUE(startsWith(b.err, "cons: Shared memory failed: /dev/shm/" + name + " ")) << b.err;
  EXPECT_EQ(b.codec->getShmArea(), nullptr);
  EXPECT_FALSE(isMapped(real.path()));
  EXPECT_EQ(destroyAndCapture(std::move(b.codec)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShmAreaBadName,
    testing::Values(BadName{"ParentDir", "../etc"}, BadName{"Slash", "1/2"},
                    BadName{"Letters", "abc"}, BadName{"Empty", ""},
                    BadName{"TraversalToARealArea", "../shm/{id}"},
                    BadName{"DotSlash", "./{id}"}, BadName{"TrailingSlash", "{id}/"},
                    BadName{"LeadingSpace", " {id}"}, BadName{"TrailingNewline", "{id}\n"},
                    BadName{"Signed", "+{id}"}, BadName{"Negative", "-1"}),
    [](const testing::TestParamInfo<BadName>& info) { return info.param.label; });

}  // namespace
