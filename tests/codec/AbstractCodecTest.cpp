// The codec base over the session's shared-memory area: the worker form
// shares one mapping (ShmArea) between the session's codecs, ShmArea maps
// only what it may (refusing files and names that must not be mapped), the
// host form owns and unmaps what it is handed; and the exception classes and
// virtual destruction.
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
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "AbstractDecoder.h"
#include "AbstractEncoder.h"
#include "CudaDecoder.h"
#include "CudaEncoder.h"
#include "FFmpegDecoder.h"
#include "FFmpegEncoder.h"
#include "MutexProvider.h"
#include "OpenH264Decoder.h"
#include "OpenH264Encoder.h"
#include "SessionId.h"
#include "ShmArea.h"
#include "X264Encoder.h"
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
  ProbeDecoder(std::string name, CodecArea area)
      : AbstractDecoder(std::move(name), kFamilyFFmpeg, MUTEX_FFMPEG, std::move(area)) {}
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
  int drain(DecodeResultStruct*, void**) override { return -1; }
};

class ProbeEncoder : public AbstractEncoder {
 public:
  ProbeEncoder(std::string name, CodecArea area)
      : AbstractEncoder(std::move(name), kFamilyOpenH264, MUTEX_OPENH264, std::move(area)) {}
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
};

// ---- Shared-memory files ----------------------------------------------------

constexpr off_t kArea = media::kShmAreaSize;

// A session id nobody else uses: ten random digits below the largest id.
std::string uniqueSessionName() {
  static std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> dist(1000000000LL, 2100000000LL);
  return std::to_string(dist(rng));
}

SessionId sessionId(const std::string& text) {
  const std::optional<SessionId> id = SessionId::parse(text);
  if (!id) ADD_FAILURE() << "not a session id: " << text;
  return id.value();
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
  SessionId id() const { return sessionId(name_); }
  const std::string& path() const { return path_; }
  bool exists() const { return access(path_.c_str(), F_OK) == 0; }

 private:
  std::string name_;
  std::string path_;
};

// How many mappings of `path` the process has (per /proc/self/maps).
int mappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) ++count;
  }
  return count;
}

bool isMapped(const std::string& path) { return mappingsOf(path) > 0; }

// Maps the existing area of `file`; fails the test when it is refused.
std::shared_ptr<ShmArea> mapArea(const ShmFile& file) {
  std::string error;
  std::shared_ptr<ShmArea> area = ShmArea::openExisting(file.id(), &error);
  if (!area) ADD_FAILURE() << error;
  return area;
}

// Deletes the codec and returns what its destructors printed.
template <class Codec>
std::string destroyAndCapture(std::unique_ptr<Codec> codec) {
  CaptureStdout();
  codec->destroy();
  codec.reset();
  return GetCapturedStdout();
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- Worker form: the session's shared area -----------------------------------

TEST(WorkerForm, CodecWorksOverTheSharedAreaAndLeavesItMapped) {
  ShmFile file(kArea);
  std::shared_ptr<ShmArea> area = mapArea(file);
  ASSERT_TRUE(area);
  CaptureStdout();
  CaptureStderr();
  auto codec = std::unique_ptr<AbstractDecoder>(new ProbeDecoder(file.name(), area));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "") << "the codec maps nothing itself";
  ASSERT_EQ(codec->getShmArea(), area->data());
  // The whole area is usable, first byte to last.
  codec->getShmArea()[0] = 1;
  codec->getShmArea()[kArea - 1] = 2;

  EXPECT_EQ(destroyAndCapture(std::move(codec)), "");
  // The area is not the codec's to unmap or remove.
  EXPECT_TRUE(isMapped(file.path()));
  EXPECT_EQ(area->data()[kArea - 1], 2);
  EXPECT_TRUE(file.exists());
}

// The session's decoder and encoder share one mapping, which lives as long as
// its last holder.
TEST(WorkerForm, DecoderAndEncoderShareOneMappingThatEndsWithTheLastHolder) {
  ShmFile file(kArea);
  std::shared_ptr<ShmArea> area = mapArea(file);
  ASSERT_TRUE(area);
  auto decoder = std::unique_ptr<AbstractDecoder>(new ProbeDecoder(file.name(), area));
  auto encoder = std::unique_ptr<AbstractEncoder>(new ProbeEncoder(file.name(), area));
  EXPECT_EQ(mappingsOf(file.path()), 1);
  EXPECT_EQ(decoder->getShmArea(), encoder->getShmArea());
  decoder->getShmArea()[1234] = 0x42;
  EXPECT_EQ(encoder->getShmArea()[1234], 0x42);

  area.reset();  // the codecs hold it now
  EXPECT_TRUE(isMapped(file.path()));
  destroyAndCapture(std::move(decoder));
  EXPECT_TRUE(isMapped(file.path()));
  destroyAndCapture(std::move(encoder));
  EXPECT_FALSE(isMapped(file.path()));
  EXPECT_TRUE(file.exists());
}

TEST(WorkerForm, NullAreaGivesACodecWithoutArea) {
  CaptureStdout();
  auto codec = std::unique_ptr<AbstractEncoder>(
      new ProbeEncoder("k3Jd93Hs0b", std::shared_ptr<ShmArea>()));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(codec->getShmArea(), nullptr);
  EXPECT_EQ(destroyAndCapture(std::move(codec)), "");
}

// What the core writes, the codec sees, and what the codec writes, another
// process sees: the mapping is shared, not a private copy.
TEST(WorkerForm, WritesAreVisibleToAnotherProcessBothWays) {
  ShmFile file(kArea);
  ProbeEncoder* raw = nullptr;
  auto codec = std::unique_ptr<AbstractEncoder>(raw = new ProbeEncoder(file.name(), mapArea(file)));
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

  EXPECT_EQ(destroyAndCapture(std::move(codec)), "");
  EXPECT_FALSE(isMapped(file.path())) << "the codec held the last reference";
}

// ---- ShmArea: what may be mapped ------------------------------------------------

// Files of at least the area's size are mapped whole (a core may make an
// area larger for big pictures); shorter ones would kill the process with
// SIGBUS on the first touch past their end, so they are refused.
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
  std::string error;
  std::unique_ptr<ShmArea> area = ShmArea::openExisting(file.id(), &error);
  if (c.mapped) {
    ASSERT_TRUE(area) << error;
    EXPECT_EQ(area->path(), file.path());
    EXPECT_EQ(c.size, area->size());
    area->data()[c.size - 1] = 0x5a;  // last byte of the file is mapped
    EXPECT_TRUE(area->contains(area->data(), c.size));
    EXPECT_FALSE(area->contains(area->data(), c.size + 1));
    area.reset();
    EXPECT_FALSE(isMapped(file.path()));
  } else {
    EXPECT_FALSE(area);
    EXPECT_TRUE(startsWith(error, file.path() + " ")) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    EXPECT_FALSE(isMapped(file.path()));
  }
  EXPECT_TRUE(file.exists()) << "nothing is removed by mapping";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShmAreaFileSize,
    testing::Values(SizeCase{"Empty", 0, false}, SizeCase{"OnePage", 4096, false},
                    SizeCase{"OneByteShort", kArea - 1, false}, SizeCase{"Exact", kArea, true},
                    SizeCase{"Longer", kArea + 1, true},
                    SizeCase{"For2160p", 3 * kArea + 4096, true}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.label; });

TEST(ShmAreaErrors, MissingAreaFileIsRefusedWithTheSystemReasonAndNothingIsCreated) {
  ShmFile absent(-1);  // a name only; no file
  std::string error;
  EXPECT_FALSE(ShmArea::openExisting(absent.id(), &error));
  EXPECT_EQ(error, absent.path() + " " + std::strerror(ENOENT));
  EXPECT_FALSE(absent.exists());
}

TEST(ShmAreaErrors, DirectoryWithASessionNameIsNotMapped) {
  ShmFile name(-1);
  ASSERT_EQ(mkdir(name.path().c_str(), 0700), 0);
  std::string error;
  EXPECT_FALSE(ShmArea::openExisting(name.id(), &error));
  rmdir(name.path().c_str());
  EXPECT_TRUE(startsWith(error, name.path() + " ")) << error;
}

// A link planted under a session's name must not lend the worker another
// file, even a perfectly good area.
TEST(ShmAreaErrors, SymbolicLinkToARealAreaIsNotMapped) {
  ShmFile real(kArea);
  ShmFile link(-1);
  ASSERT_EQ(symlink(real.path().c_str(), link.path().c_str()), 0);
  std::string error;
  EXPECT_FALSE(ShmArea::openExisting(link.id(), &error));
  EXPECT_TRUE(startsWith(error, link.path() + " ")) << error;
  EXPECT_FALSE(isMapped(real.path()));
}

TEST(ShmArea, ContainsExactlyTheMappedBytes) {
  ShmFile file(kArea);
  std::shared_ptr<ShmArea> area = mapArea(file);
  ASSERT_TRUE(area);
  const unsigned char* b = area->data();
  EXPECT_TRUE(area->contains(b, kArea));
  EXPECT_TRUE(area->contains(b + kArea - 1, 1));
  EXPECT_TRUE(area->contains(b + kArea, 0));
  EXPECT_FALSE(area->contains(b + kArea - 1, 2));
  EXPECT_FALSE(area->contains(b, -1));
  EXPECT_FALSE(area->contains(nullptr, 1));
}

TEST(ShmArea, UnlinkRemovesTheFileMappedOrNot) {
  ShmFile mapped(kArea);
  std::shared_ptr<ShmArea> area = mapArea(mapped);
  ASSERT_TRUE(area);
  EXPECT_TRUE(area->unlink());
  EXPECT_FALSE(mapped.exists());
  area->data()[0] = 1;  // the mapping stays valid

  ShmFile short_(4096);  // never mappable, still the session's to remove
  EXPECT_TRUE(ShmArea::unlink(short_.id()));
  EXPECT_FALSE(short_.exists());
  EXPECT_TRUE(ShmArea::unlink(short_.id())) << "a missing file counts as removed";
}

// Session ids are predictable: whatever lies under an id's name before the
// core creates the area may have been planted, so it is refused, never
// truncated or followed.
TEST(ShmAreaCreate, MakesAnOwnerOnlyAreaAndRefusesANameThatIsTaken) {
  ShmFile fresh(-1);
  std::string error;
  const std::unique_ptr<ShmArea> area = ShmArea::create(fresh.id(), &error);
  ASSERT_TRUE(area) << error;
  struct stat st {};
  ASSERT_EQ(lstat(fresh.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, kArea);
  EXPECT_FALSE(ShmArea::create(fresh.id(), &error)) << "a second create of the same id";
  EXPECT_TRUE(startsWith(error, "can not create " + fresh.path() + ": File exists")) << error;
}

// An area for big pictures is made at the size asked for; one smaller than
// the protocol's is refused before anything is created.
TEST(ShmAreaCreate, MakesLargerAreasAndRefusesSmallerOnes) {
  ShmFile large(-1);
  std::string error;
  const std::unique_ptr<ShmArea> area = ShmArea::create(large.id(), &error, 2 * kArea);
  ASSERT_TRUE(area) << error;
  EXPECT_EQ(2 * kArea, area->size());
  area->data()[2 * kArea - 1] = 1;
  struct stat st {};
  ASSERT_EQ(lstat(large.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * kArea);
  EXPECT_EQ("", area->sizeRefusal());

  ShmFile small(-1);
  EXPECT_FALSE(ShmArea::create(small.id(), &error, kArea - 1));
  EXPECT_NE(std::string::npos, error.find("an area holds from 5000000")) << error;
  EXPECT_FALSE(small.exists());
}

TEST(ShmAreaCreate, PlantedFileOrLinkKeepsItsBytes) {
  ShmFile target(0);
  const std::string original = "bytes another user owns\n";
  { std::ofstream(target.path()) << original; }
  ShmFile linked(-1);
  ASSERT_EQ(symlink(target.path().c_str(), linked.path().c_str()), 0);
  ShmFile notYet(-1);
  ShmFile dangling(-1);
  ASSERT_EQ(symlink(notYet.path().c_str(), dangling.path().c_str()), 0);
  ShmFile planted(4096);
  std::string error;
  EXPECT_FALSE(ShmArea::create(linked.id(), &error));
  std::ifstream in(target.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original);
  EXPECT_FALSE(ShmArea::create(dangling.id(), &error));
  EXPECT_FALSE(notYet.exists());
  EXPECT_FALSE(ShmArea::create(planted.id(), &error));
  struct stat st {};
  ASSERT_EQ(stat(planted.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
}

TEST(ShmAreaErrors, AreaOwnedByAnotherUserIsNotMapped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ShmFile file(kArea);
  ASSERT_EQ(chown(file.path().c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(ShmArea::openExisting(file.id(), &error));
  EXPECT_EQ(error, file.path() + " Permission denied (owned by another user)");
  EXPECT_FALSE(ShmArea::identify(file.id()));
}

// A mapping outlives a truncation of its file, but touching it past the new
// end raises SIGBUS: the size is checked on the kept descriptor instead.
TEST(ShmArea, SizeRefusalReportsATruncatedFile) {
  ShmFile file(kArea);
  std::shared_ptr<ShmArea> area = mapArea(file);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->sizeRefusal(), "");
  ASSERT_EQ(truncate(file.path().c_str(), 4096), 0);
  EXPECT_EQ(area->sizeRefusal(), file.path() + " was truncated to 4096 bytes");
  ASSERT_EQ(truncate(file.path().c_str(), kArea), 0);
  EXPECT_EQ(area->sizeRefusal(), "");
}

// The id reused: the old session's end must not take the new session's file.
TEST(ShmArea, UnlinkIfSameLeavesANewerFileOfTheSameName) {
  ShmFile file(kArea);
  std::shared_ptr<ShmArea> old = mapArea(file);
  ASSERT_TRUE(old);
  ASSERT_EQ(unlink(file.path().c_str()), 0);
  std::string error;
  const std::unique_ptr<ShmArea> renewed = ShmArea::create(file.id(), &error);
  ASSERT_TRUE(renewed) << error;
  EXPECT_FALSE(renewed->fileId() == old->fileId());
  EXPECT_TRUE(ShmArea::unlinkIfSame(file.id(), old->fileId()));
  EXPECT_TRUE(file.exists());
  EXPECT_TRUE(ShmArea::unlinkIfSame(file.id(), renewed->fileId()));
  EXPECT_FALSE(file.exists());
  EXPECT_TRUE(ShmArea::unlinkIfSame(file.id(), renewed->fileId())) << "a missing file";
}

// The area's name comes from the session id; only a canonical decimal id
// names one, so nothing else can reach the file system (paths that spell a
// perfectly good area included: "{id}" stands for a real id).
struct BadName {
  const char* label;
  const char* pattern;
};

void PrintTo(const BadName& c, std::ostream* os) { *os << c.label; }

class ShmAreaBadName : public testing::TestWithParam<BadName> {};

TEST_P(ShmAreaBadName, NameThatIsNotAPlainSessionIdIsNoSessionId) {
  ShmFile real(kArea);
  std::string name = GetParam().pattern;
  const size_t at = name.find("{id}");
  if (at != std::string::npos) name.replace(at, 4, real.name());
  EXPECT_FALSE(SessionId::parse(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShmAreaBadName,
    testing::Values(BadName{"ParentDir", "../etc"}, BadName{"Slash", "1/2"},
                    BadName{"Letters", "abc"}, BadName{"Empty", ""},
                    BadName{"TraversalToARealArea", "../shm/{id}"},
                    BadName{"DotSlash", "./{id}"}, BadName{"TrailingSlash", "{id}/"},
                    BadName{"LeadingSpace", " {id}"}, BadName{"TrailingNewline", "{id}\n"},
                    BadName{"Signed", "+{id}"}, BadName{"Negative", "-1"},
                    BadName{"LeadingZero", "0{id}"}, BadName{"ControlIdentity", "1"},
                    BadName{"TooLarge", "2147483647"}),
    [](const testing::TestParamInfo<BadName>& info) { return info.param.label; });

// ---- Every codec class: one constructor, both forms ------------------------------

// A real codec class with its protected family lock in view.
template <class Codec>
class LockInView : public Codec {
 public:
  using Codec::Codec;
  FMutex* familyLock() const { return this->lock; }
};

struct Constructed {
  std::unique_ptr<AbstractCodec> codec;
  FMutex* lock;
};

template <class Codec>
Constructed construct(CodecArea area) {
  auto codec = std::make_unique<LockInView<Codec>>("k3Jd93Hs0b", std::move(area));
  FMutex* lock = codec->familyLock();
  return {std::move(codec), lock};
}

struct ClassCase {
  const char* label;
  int32_t family;
  MutexIndex lock;
  Constructed (*make)(CodecArea area);
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.label; }

class EveryCodecClass : public testing::TestWithParam<ClassCase> {};

// X264Encoder reports the FFmpeg family but takes a lock of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, EveryCodecClass,
    testing::Values(
        ClassCase{"FFmpegDecoder", kFamilyFFmpeg, MUTEX_FFMPEG, &construct<FFmpegDecoder>},
        ClassCase{"FFmpegEncoder", kFamilyFFmpeg, MUTEX_FFMPEG, &construct<FFmpegEncoder>},
        ClassCase{"OpenH264Decoder", kFamilyOpenH264, MUTEX_OPENH264, &construct<OpenH264Decoder>},
        ClassCase{"OpenH264Encoder", kFamilyOpenH264, MUTEX_OPENH264, &construct<OpenH264Encoder>},
        ClassCase{"CudaDecoder", kFamilyCuda, MUTEX_CUDA, &construct<CudaDecoder>},
        ClassCase{"CudaEncoder", kFamilyCuda, MUTEX_CUDA, &construct<CudaEncoder>},
        ClassCase{"X264Encoder", kFamilyFFmpeg, MUTEX_X264, &construct<X264Encoder>}),
    [](const testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.label); });

TEST_P(EveryCodecClass, WorkerAndHostFormsGiveItsFamilyLockAndArea) {
  const ClassCase& c = GetParam();
  FMutex* const familyLock = MutexProvider::getInstance()->getLock(c.lock);
  ASSERT_NE(familyLock, nullptr);

  ShmFile file(kArea);
  std::shared_ptr<ShmArea> area = mapArea(file);
  ASSERT_TRUE(area);
  Constructed worker = c.make(area);
  EXPECT_EQ(worker.codec->getType(), c.family);
  EXPECT_EQ(worker.lock, familyLock);
  EXPECT_EQ(worker.codec->getShmArea(), area->data());
  EXPECT_EQ(worker.codec->getShmAreaSize(), area->size());
  EXPECT_FALSE(worker.codec->isOpen());
  worker.codec.reset();
  EXPECT_TRUE(isMapped(file.path())) << "the test still holds the area";

  // A literal null is the host form without an area, as the bridges pass it.
  Constructed host = c.make(nullptr);
  EXPECT_EQ(host.codec->getType(), c.family);
  EXPECT_EQ(host.lock, familyLock);
  EXPECT_EQ(host.codec->getShmArea(), nullptr);
  EXPECT_EQ(host.codec->getShmAreaSize(), media::kShmAreaSize);
}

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

// Every open failure reaches a std::exception handler (the only kind the
// worker's and the bridges' guards have) with its own text.
TEST(CodecExceptions, StdExceptionHandlerCatchesOpenFailuresWithTheirText) {
  ProbeDecoder dec("d1", nullptr);
  ProbeEncoder enc("e1", nullptr);
  DecodeOpenStruct decodeOpen{};
  EncodeOpenStruct encodeOpen{};
  const struct {
    std::function<void()> open;
    const char* text;
  } cases[] = {
      {[&] { dec.init(&decodeOpen); }, "Decoder open failed"},
      {[&] { enc.init(&encodeOpen); }, "Encoder open failed"},
  };
  for (const auto& c : cases) {
    std::string message;
    try {
      c.open();
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.text);
  }
  EXPECT_FALSE(dec.debug());
  dec.destroy();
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

}  // namespace
