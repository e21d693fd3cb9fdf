// The file list a sender announces: a JSON object whose "FilesToTransfer" and
// "EmptyFoldersToTransfer" arrays hold one FileInfo each (a bare array or object is read the same
// way). Every entry read must write back to JSON that reads as the same entry, and the path a
// receiver would write for it must stay inside the destination.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_common.hpp"
#include "utils/filenames.hpp"
#include "zorv/file_info.hpp"

using namespace zorv;
namespace fs = std::filesystem;

namespace {

fs::path dest;

bool hasElement(const fs::path& p, std::string_view name) {
  for (const auto& e : p) {
    if (e == name) return true;
  }
  return false;
}

void checkEntry(const nlohmann::json& e) {
  auto f = FileInfoFromJson(e);
  if (!f) return;
  auto j = ToJson(*f);
  auto back = FileInfoFromJson(j);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *f);
  (void)j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  const std::string name = utils::SanitizeFileName(f->FolderRemote) + "/" + utils::SanitizeFileName(f->Name);
  auto target = utils::ResolveReceivedPath(dest, name);
  if (!target) return;
  const std::string t = target->string();
  FUZZ_CHECK(t == dest.string() || t.rfind(dest.string() + "/", 0) == 0);
  FUZZ_CHECK(!hasElement(*target, ".."));
}

void checkList(const nlohmann::json& v) {
  if (v.is_array()) {
    for (const auto& e : v) checkEntry(e);
  } else {
    checkEntry(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  std::string tmpl = (fs::temp_directory_path() / "zorv-fuzz-files-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  dest = tmpl;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dest, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  if (j.is_object() && (j.contains("FilesToTransfer") || j.contains("EmptyFoldersToTransfer"))) {
    if (j.contains("FilesToTransfer")) checkList(j["FilesToTransfer"]);
    if (j.contains("EmptyFoldersToTransfer")) checkList(j["EmptyFoldersToTransfer"]);
  } else {
    checkList(j);
  }
  return 0;
}
