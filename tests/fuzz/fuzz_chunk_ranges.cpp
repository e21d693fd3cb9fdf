// The chunk range list a receiver asks for: the "recipientready" request's JSON, read the way the
// sender reads it, then expanded against the requested file's size. The first byte picks that size
// (the sender's own file, so not the peer's to choose). Every offset handed to the data plane must
// be a distinct multiple of the chunk size inside the file.
#include <array>
#include <exception>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_common.hpp"
#include "zorv/chunks.hpp"

using namespace zorv;

static int Run(uint8_t selector, std::span<const uint8_t> rest) {
  static constexpr std::array<int64_t, 8> kSizes = {
      0, 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize, 100'000, int64_t{1} << 24, (int64_t{1} << 31) + 7};
  const int64_t fileSize = kSizes[selector & 7];

  auto j = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  std::vector<int64_t> ranges;
  try {
    if (auto n = j.find("FilesToTransferCurrentNum"); n != j.end() && n->is_number_float()) return 0;
    (void)j.value("FilesToTransferCurrentNum", int64_t{-1});
    if (j.contains("CurrentFileChunkRanges") && !j["CurrentFileChunkRanges"].is_null()) {
      const auto& list = j["CurrentFileChunkRanges"];
      // Only integers are range entries: converting a float beyond int64 is undefined, and a
      // fraction would be dropped silently.
      if (list.is_array()) {
        for (const auto& v : list) {
          if (v.is_number_float()) return 0;
        }
      }
      ranges = list.get<std::vector<int64_t>>();
    }
  } catch (const std::exception&) {
    return 0;
  }

  auto chunks = ExpandPeerChunkRanges(ranges, fileSize);
  if (!chunks) return 0;
  FUZZ_CHECK(static_cast<int64_t>(chunks->size()) <= (fileSize + kChunkSize - 1) / kChunkSize);
  std::unordered_set<int64_t> seen;
  for (int64_t off : *chunks) {
    FUZZ_CHECK(off >= 0 && off < fileSize && off % kChunkSize == 0);
    FUZZ_CHECK(seen.insert(off).second);
  }
  // What the peer asked for, read without the checks, names the same offsets once they pass.
  FUZZ_CHECK(ExpandChunkRanges(ranges) == *chunks);
  return 0;
}

ZORV_FUZZ_SELECTED_TARGET(Run)
