// Prints what Windows itself reads from a program's resources: the version
// information, the manifest and the number of icons. Test use only.
//   exe_resources_windows.exe PROGRAM.exe
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(std::wstring_view wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: exe_resources_windows PROGRAM.exe\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring path = wide(argv[1]);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  std::vector<BYTE> info(size);
  if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, info.data())) {
    std::fprintf(stderr, "exe_resources_windows: no version information (%lu)\n", GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed)
    std::printf("fixed file version %u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)},
                unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)},
                unsigned{LOWORD(fixed->dwFileVersionLS)});
  struct Translation {
    WORD language;
    WORD codePage;
  }* translations = nullptr;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length))
    length = 0;
  for (UINT i = 0; i < length / sizeof(Translation); ++i) {
    std::printf("translation %04x %u\n", translations[i].language, translations[i].codePage);
    for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                                L"OriginalFilename", L"ProductName", L"ProductVersion", L"Comments"}) {
      wchar_t key[128];
      std::swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[i].language, translations[i].codePage,
                    name);
      wchar_t* value = nullptr;
      UINT chars = 0;
      if (VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &chars) && value)
        std::printf("%s=%s\n", utf8(name).c_str(), utf8(value).c_str());
    }
  }

  // The manifest, as the loader would find it.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  HRSRC manifest = module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  if (manifest) {
    const DWORD bytes = SizeofResource(module, manifest);
    const void* data = LockResource(LoadResource(module, manifest));
    std::printf("manifest:\n");
    std::fwrite(data, 1, bytes, stdout);
    std::printf("\n");
  }
  if (module) FreeLibrary(module);

  std::printf("icons=%u\n", ExtractIconExW(path.c_str(), -1, nullptr, nullptr, 0));
  return 0;
}
