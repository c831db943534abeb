// The version resources of the built programs: what Explorer's Properties
// show must be the project's one version number.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/version.hpp"

namespace marquo {
namespace {

// The build names a program by its path on the building machine; under
// Wine the drive Z: is that machine's root.
std::wstring ProgramPath(const char *aBuildPath) {
  std::wstring path = std::filesystem::path(aBuildPath).wstring();
  for (wchar_t &c : path)
    if (c == L'/')
      c = L'\\';
  return path.starts_with(L"\\") ? L"Z:" + path : path;
}

struct TVersion {
  VS_FIXEDFILEINFO fixed{};
  std::wstring fileVersion, productVersion, productName;
};

// Reads a program's version resource; false when it has none.
bool ReadVersion(const std::wstring &aProgram, TVersion &aVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(aProgram.c_str(), &ignored);
  if (size == 0)
    return false;
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(aProgram.c_str(), 0, size, data.data()))
    return false;
  void *value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
    return false;
  aVersion.fixed = *static_cast<VS_FIXEDFILEINFO *>(value);
  const auto text = [&](const wchar_t *aName) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + aName;
    void *string = nullptr;
    UINT units = 0;
    if (!VerQueryValueW(data.data(), key.c_str(), &string, &units) || units == 0)
      return std::wstring();
    // The count includes the terminating NUL.
    return std::wstring(static_cast<const wchar_t *>(string), units - 1);
  };
  aVersion.fileVersion = text(L"FileVersion");
  aVersion.productVersion = text(L"ProductVersion");
  aVersion.productName = text(L"ProductName");
  return true;
}

TEST(VersionResource, TheProgramsCarryTheProjectsVersion) {
  const std::string expected = MARQUO_VERSION_TEXT;
  const std::wstring text(expected.begin(), expected.end());
  for (const char *program : {MARQUO_BRIDGE_PROGRAM, MARQUO_PROBE_PROGRAM}) {
    SCOPED_TRACE(program);
    TVersion version;
    ASSERT_TRUE(ReadVersion(ProgramPath(program), version));
    EXPECT_EQ(HIWORD(version.fixed.dwFileVersionMS), MARQUO_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(version.fixed.dwFileVersionMS), MARQUO_VERSION_MINOR);
    EXPECT_EQ(HIWORD(version.fixed.dwFileVersionLS), MARQUO_VERSION_PATCH);
    EXPECT_EQ(version.fixed.dwProductVersionMS, version.fixed.dwFileVersionMS);
    EXPECT_EQ(version.fixed.dwProductVersionLS, version.fixed.dwFileVersionLS);
    EXPECT_TRUE(version.fileVersion == text);
    EXPECT_TRUE(version.productVersion == text);
    EXPECT_TRUE(version.productName == L"Marquo Voice Bridge");
  }
}

} // namespace
} // namespace marquo
