// The real libgpuresize: its exported symbols, loading it, its host
// functions on a machine without a GPU, and (where a GPU is present) its
// output against the host model of the kernels.
#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GpuResize.h"
#include "Pictures.h"
#include "model/HostModel.h"

#if defined(__SANITIZE_ADDRESS__)
// Set from GCC's macro or from Clang's feature check, so that the OnGpu fixture can skip under
// AddressSanitizer.
#define RESIZER_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RESIZER_TEST_UNDER_ASAN 1
#endif
#endif

using resizertest::Buffer;
using resizertest::SemiPlanar;

namespace {

// The C++ names of the four host functions, which encode their parameter
// types. Users outside the system link against exactly these.
const char* const kMangledNames[] = {
    "_Z10ResizeNv12PhiiiS_iiiS_",
    "_Z10ResizeP016PhiiiS_iiiS_",
    "_Z17ScaleKernelLaunchPhiiiS_iiib",
    "_Z11ScaleYUV420PhS_S_iiiiS_S_S_iiiib",
};

struct PipeCloser {
  // A stream from popen has to be closed with pclose, not fclose.
  void operator()(FILE* f) const { pclose(f); }
};

// Standard output of a shell command.
std::string commandOutput(const std::string& command) {
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  // A failed popen yields an empty string, which the export tests then report as nm listing
  // nothing.
  if (!pipe) return {};
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, n);
  return out;
}

// Defined dynamic symbols of the library, as `nm -D --defined-only` lists
// them: name -> type letter.
std::vector<std::pair<std::string, char>> definedDynamicSymbols() {
  std::vector<std::pair<std::string, char>> symbols;
  std::istringstream lines(
      commandOutput(std::string(RESIZER_NM) + " -D --defined-only '" + GPURESIZE_LIBRARY + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines that do not split into address, type and name are skipped; only the first letter of
    // the type is kept.
    if (fields >> address >> type >> name) symbols.emplace_back(name, type[0]);
  }
  return symbols;
}

// ---- Exports -------------------------------------------------------------------

class ExportedSymbol : public ::testing::TestWithParam<const char*> {};

TEST_P(ExportedSymbol, NmListsItAsADefinedFunction) {
  const auto symbols = definedDynamicSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm listed nothing for " << GPURESIZE_LIBRARY;
  bool found = false;
  for (const auto& [name, type] : symbols) {
    if (name == GetParam()) {
      found = true;
      // 'T' marks a global symbol in the text section, that is, a defined function.
      EXPECT_EQ(type, 'T') << name;
    }
  }
  EXPECT_TRUE(found) << GetParam() << " is not exported";
}

INSTANTIATE_TEST_SUITE_P(HostFunctions, ExportedSymbol, ::testing::ValuesIn(kMangledNames),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The mangled name itself becomes the test name; each one holds only
                           // letters, digits and underscores.
                           return std::string(info.param);
                         });

// Kernels and planning helpers stay hidden, so they can clash with nothing
// in the GPU back ends that load the library.
TEST(Exports, NothingButTheFourHostFunctionsIsExported) {
  std::set<std::string> names;
  for (const auto& symbol : definedDynamicSymbols()) names.insert(symbol.first);
  // Comparing whole sets catches a missing name and an extra export alike.
  EXPECT_EQ(names, std::set<std::string>(std::begin(kMangledNames), std::end(kMangledNames)));
}

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

TEST(Loading, DlopenResolvesEveryDependencyAndTheFourNames) {
  // RTLD_NOW makes dlopen fail at once on an unresolved dependency rather than at first call;
  // RTLD_LOCAL keeps the library's symbols out of the global scope.
  std::unique_ptr<void, LibraryCloser> library(dlopen(GPURESIZE_LIBRARY, RTLD_NOW | RTLD_LOCAL));
  ASSERT_TRUE(library) << dlerror();
  for (const char* name : kMangledNames) {
    EXPECT_NE(dlsym(library.get(), name), nullptr) << name;
  }
}

// ---- Calls ---------------------------------------------------------------------------

bool usableDevice() {
  int count = 0;
  // A failing cudaGetDeviceCount, as on a machine without a driver, counts as no device.
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

struct Call {
  const char* name;
  std::function<void(unsigned char* dst, unsigned char* src)> run;
};

// Valid arguments over 64 x 64-byte pictures of 128-byte pitch.
const Call kValidCalls[] = {
    {"ResizeNv12", [](unsigned char* d, unsigned char* s) { ResizeNv12(d, 128, 32, 16, s, 128, 64, 32, nullptr); }},
    {"ResizeP016", [](unsigned char* d, unsigned char* s) { ResizeP016(d, 128, 32, 16, s, 128, 32, 32, d + 128 * 16); }},
    {"ScaleKernelLaunch", [](unsigned char* d, unsigned char* s) { ScaleKernelLaunch(d, 128, 17, 9, s, 128, 64, 64, false); }},
    {"ScaleKernelLaunchUv", [](unsigned char* d, unsigned char* s) { ScaleKernelLaunch(d, 128, 17, 9, s, 128, 32, 64, true); }},
    {"ScaleYUV420Planar",
     [](unsigned char* d, unsigned char* s) {
       // U and V start at byte 4096 and 6144, rows 32 and 48 at pitch 128, with a chroma pitch of
       // 64.
       ScaleYUV420(d, d + 4096, d + 6144, 128, 64, 5, 3, s, s + 4096, s + 6144, 128, 64, 64, 32, false);
     }},
    {"ScaleYUV420SemiPlanar",
     [](unsigned char* d, unsigned char* s) {
       ScaleYUV420(d, d + 4096, nullptr, 128, 64, 5, 3, s, s + 4096, nullptr, 128, 64, 64, 32, true);
     }},
};

// Without a GPU every CUDA call fails. The functions swallow those errors:
// they return, and they never touch the (here host) memory they were given.
TEST(WithoutGpu, HostFunctionsReturnAndWriteNothing) {
  // Runs only where no device is usable, so each CUDA call inside the functions is expected to
  // fail.
  if (usableDevice()) GTEST_SKIP() << "a CUDA device is present; the OnGpu tests cover it";
  for (const Call& call : kValidCalls) {
    SCOPED_TRACE(call.name);
    Buffer dst(128, 64);
    Buffer src(128, 64);
    call.run(dst.data(), src.data());
    int touched = 0;
    for (std::size_t i = 0; i < dst.size(); ++i)
      touched += (dst.byteUntouched(i) ? 0 : 1) + (src.byteUntouched(i) ? 0 : 1);
    EXPECT_EQ(touched, 0);
  }
}

// ---- Error paths ---------------------------------------------------------------------
// Rejected before any CUDA call, so these run with or without a GPU.

struct RejectedCall {
  const char* name;
  std::function<void(unsigned char*)> run;
  const char* function;
};
void PrintTo(const RejectedCall& c, std::ostream* os) { *os << c.name; }

class RejectedArguments : public ::testing::TestWithParam<RejectedCall> {};

TEST_P(RejectedArguments, PrintOneLineNamingTheFunctionAndWriteNothing) {
  const RejectedCall& c = GetParam();
  Buffer picture(128, 64);
  ::testing::internal::CaptureStderr();
  c.run(picture.data());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // rfind at position 0 holds only when the output begins with the function name and a colon.
  EXPECT_EQ(printed.rfind(std::string(c.function) + ": ", 0), 0u) << printed;
  EXPECT_NE(printed.find("nothing was scaled"), std::string::npos) << printed;
  // Exactly one newline means a single line of output.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  // ASSERT stops at the first changed byte so one fault does not flood the log.
  for (std::size_t i = 0; i < picture.size(); ++i) ASSERT_TRUE(picture.byteUntouched(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    ErrorPaths, RejectedArguments,
    ::testing::Values(
        RejectedCall{"Nv12NullSource",
                     [](unsigned char* p) { ResizeNv12(p, 128, 32, 16, nullptr, 128, 64, 32, nullptr); },
                     "ResizeNv12"},
        RejectedCall{"P016ZeroHeight",
                     [](unsigned char* p) { ResizeP016(p, 128, 32, 0, p, 128, 32, 32, nullptr); },
                     "ResizeP016"},
        RejectedCall{"ScaleNegativeWidth",
                     [](unsigned char* p) { ScaleKernelLaunch(p, 128, -17, 9, p, 128, 64, 64, false); },
                     "ScaleKernelLaunch"},
        RejectedCall{"Yuv420PlanarNullV",
                     [](unsigned char* p) {
                       // All other pointers are valid, so the null dV alone causes the planar call
                       // to be rejected.
                       ScaleYUV420(p, p + 4096, nullptr, 128, 64, 5, 3, p, p + 4096, p + 6144, 128,
                                   64, 64, 32, false);
                     },
                     "ScaleYUV420"}),
    [](const ::testing::TestParamInfo<RejectedCall>& info) { return info.param.name; });

// ---- On a GPU: the kernels against the model -----------------------------------------

struct CudaFree {
  void operator()(unsigned char* p) const { cudaFree(p); }
};
using DeviceMemory = std::unique_ptr<unsigned char, CudaFree>;

// A pitched device copy of a host buffer's first `rowBytes` of each row.
struct DevicePlane {
  DeviceMemory memory;
  int pitch = 0;
  int rows = 0;
  int rowBytes = 0;
};

DevicePlane upload(const Buffer& host, int rowBytes) {
  DevicePlane plane;
  void* p = nullptr;
  size_t pitch = 0;
  // On failure the plane keeps null memory and zero sizes; callers check memory before using it.
  if (cudaMallocPitch(&p, &pitch, rowBytes, host.rows()) != cudaSuccess) return plane;
  plane.memory.reset(static_cast<unsigned char*>(p));
  // cudaMallocPitch picks a pitch of at least rowBytes, narrowed to int for the library's int
  // parameters.
  plane.pitch = static_cast<int>(pitch);
  plane.rows = host.rows();
  plane.rowBytes = rowBytes;
  // The device copy starts with the host buffer's current bytes, so a destination holds the same
  // content on both sides before the kernel runs.
  cudaMemcpy2D(p, pitch, host.data(), host.pitch(), rowBytes, host.rows(), cudaMemcpyHostToDevice);
  return plane;
}

void download(const DevicePlane& plane, Buffer& host) {
  // Only rowBytes of each row are copied back, leaving host padding as it was.
  cudaMemcpy2D(host.data(), host.pitch(), plane.memory.get(), plane.pitch, plane.rowBytes,
               plane.rows, cudaMemcpyDeviceToHost);
}

class OnGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!usableDevice()) GTEST_SKIP() << "no usable CUDA device on this machine";
#ifdef RESIZER_TEST_UNDER_ASAN
    // The CUDA driver maps memory where AddressSanitizer keeps its shadow gap.
    GTEST_SKIP() << "device runs are not made under AddressSanitizer";
#endif
  }

  // Compares two host buffers sample by sample over rows x samples.
  static int differences(const Buffer& a, const Buffer& b, int rows, int samples, int bytes) {
    int bad = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < samples; ++x) {
        const long d = static_cast<long>(a.get(y, x, bytes)) - static_cast<long>(b.get(y, x, bytes));
        // Differences of one code value are allowed; only the first larger one is described, while
        // bad counts all of them.
        if ((d > 1 || d < -1) && bad++ == 0) {
          ADD_FAILURE() << "sample " << x << " of row " << y << ": " << a.get(y, x, bytes)
                        << " vs " << b.get(y, x, bytes);
        }
      }
    return bad;
  }
};

TEST_F(OnGpu, SemiPlanarResizeMatchesTheModelWithinOneCodeValue) {
  for (const int bytes : {1, 2}) {
    SCOPED_TRACE(bytes == 1 ? "NV12" : "P016");
    // 257 stretches the 8-bit pattern to the 16-bit range: 255 x 257 = 65535.
    const unsigned k = bytes == 1 ? 1 : 257;
    SemiPlanar src(64, 48, bytes);
    src.fill([k](int x, int y) { return k * ((x * 7 + y * 3) % 256); },
             [k](int x, int y) { return k * ((x * 5 + y * 11) % 256); },
             [k](int x, int y) { return k * ((255 - x * 3 - y) % 256); });
    SemiPlanar expected(40, 30, bytes);
    auto* model = bytes == 1 ? &gpuresize::model::ResizeNv12 : &gpuresize::model::ResizeP016;
    // The model function takes the real one's arguments and returns null on success, an error text
    // otherwise.
    ASSERT_EQ(model(expected.data(), expected.pitch(), 40, 30, src.data(), src.pitch(), 64, 48,
                    nullptr),
              nullptr);

    // 64 * bytes is both the luma row and the interleaved chroma row in bytes.
    const DevicePlane deviceSrc = upload(src.buffer, 64 * bytes);
    SemiPlanar got(40, 30, bytes);
    const DevicePlane deviceDst = upload(got.buffer, 40 * bytes);
    ASSERT_TRUE(deviceSrc.memory && deviceDst.memory);
    auto* real = bytes == 1 ? &ResizeNv12 : &ResizeP016;
    real(deviceDst.memory.get(), deviceDst.pitch, 40, 30, deviceSrc.memory.get(), deviceSrc.pitch,
         64, 48, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    download(deviceDst, got.buffer);
    // 45 rows are 30 luma rows plus 15 chroma rows; 40 samples cover a luma row or 20 interleaved
    // chroma pairs.
    EXPECT_EQ(differences(got.buffer, expected.buffer, 45, 40, bytes), 0);
  }
}

TEST_F(OnGpu, PlaneScaleMatchesTheModelWithinOneCodeValue) {
  for (const bool uv : {false, true}) {
    SCOPED_TRACE(uv ? "uv plane" : "plane");
    const int channels = uv ? 2 : 1;
    Buffer src(50 * channels, 30);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 50 * channels; ++x) src.set(y, x, 1, (x * 13 + y * 7) % 256);
    Buffer expected(33 * channels, 17);
    ASSERT_EQ(gpuresize::model::ScaleKernelLaunch(expected.data(), expected.pitch(), 33, 17,
                                                  src.data(), src.pitch(), 50, 30, uv),
              nullptr);

    const DevicePlane deviceSrc = upload(src, 50 * channels);
    Buffer got(33 * channels, 17);
    const DevicePlane deviceDst = upload(got, 33 * channels);
    ASSERT_TRUE(deviceSrc.memory && deviceDst.memory);
    ScaleKernelLaunch(deviceDst.memory.get(), deviceDst.pitch, 33, 17, deviceSrc.memory.get(),
                      deviceSrc.pitch, 50, 30, uv);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    download(deviceDst, got);
    // A uv row of 33 pairs holds 66 one-byte samples.
    EXPECT_EQ(differences(got, expected, 17, 33 * channels, 1), 0);
  }
}

}  // namespace
