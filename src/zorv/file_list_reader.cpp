#include "zorv/file_list_reader.hpp"

#include <optional>
#include <string>

namespace zorv {
namespace {

using json = nlohmann::json;
using Kind = FileInfoFields::Kind;

// The reader's events, from nlohmann's parser, turned into records as they come.
class ListReader final : public nlohmann::json_sax<json> {
 public:
  SenderLists out;
  bool notObject = false;
  // The first fault of each list: a later list under the same key starts over.
  std::optional<Error> filesFault, foldersFault;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool v) override {
    if (inRecord()) record_.Boolean(key_, v);
    else if (atTop()) out.rest[topKey_] = v;
    else return value(Kind::Boolean);
    return true;
  }
  bool number_integer(number_integer_t v) override {
    if (inRecord()) record_.Integer(key_, v);
    else if (atTop()) out.rest[topKey_] = v;
    else return value(Kind::Integer);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (inRecord()) record_.Unsigned(key_, v);
    else if (atTop()) out.rest[topKey_] = v;
    else return value(Kind::Unsigned);
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (atTop()) out.rest[topKey_] = v;
    else return value(Kind::Float);
    return true;
  }
  bool string(string_t& v) override {
    if (inRecord()) record_.String(key_, std::move(v));
    else if (atTop()) out.rest[topKey_] = std::move(v);
    else return value(Kind::String);
    return true;
  }
  bool binary(binary_t&) override { return value(Kind::Container); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (depth_ == 1) topKey_ = std::move(k);
    else if (depth_ == 3) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    notObject = true;
    return false;
  }

 private:
  enum class List { None, Files, Folders };

  // Depth 1: the list's object; 2: inside a list's array; 3: inside one of its records. A value
  // at the top under a key other than the two lists' is kept.
  bool atTop() const { return skip_ == 0 && depth_ == 1 && listOf(topKey_) == List::None; }
  bool inRecord() const { return skip_ == 0 && depth_ == 3; }
  std::optional<Error>& fault() { return list_ == List::Files ? filesFault : foldersFault; }
  std::vector<FileInfo>& entries() { return list_ == List::Files ? out.files : out.emptyFolders; }

  static List listOf(const std::string& key) {
    return key == "FilesToTransfer" ? List::Files : key == "EmptyFoldersToTransfer" ? List::Folders : List::None;
  }

  // A list under a top-level key starts again (the later one counts) as null, an array or a fault.
  void startList(List which, bool present) {
    list_ = which;
    entries().clear();
    fault().reset();
    if (which == List::Files) out.filesPresent = present;
  }

  // A scalar anywhere but at the top or in a record.
  bool value(Kind kind) {
    if (skip_ > 0) return true;
    if (depth_ == 0) {
      notObject = true;
      return false;
    }
    if (depth_ == 1) {
      if (const List l = listOf(topKey_); l != List::None) {
        startList(l, kind != Kind::Null);
        if (kind != Kind::Null) fault() = Error("bad file list");
      } else if (kind == Kind::Null) {
        out.rest[topKey_] = nullptr;
      }
      return true;
    }
    if (depth_ == 2) {
      if (!fault()) fault() = Error("file info: not a JSON object");
      return true;
    }
    record_.Set(key_, kind);
    return true;
  }

  bool open(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      if (!object) {
        notObject = true;
        return false;
      }
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (const List l = listOf(topKey_); l != List::None) {
        startList(l, true);
        if (!object) {
          depth_ = 2;
          return true;
        }
        fault() = Error("bad file list");
      } else {
        out.rest[topKey_] = object ? json::object() : json::array();
      }
      skip_ = 1;
      return true;
    }
    if (depth_ == 2) {
      if (object && !fault()) {
        record_ = FileInfoFields();
        depth_ = 3;
        return true;
      }
      if (!fault()) fault() = Error("file info: not a JSON object");
      skip_ = 1;
      return true;
    }
    // A value of a record that is itself an object or an array.
    record_.Set(key_, Kind::Container);
    skip_ = 1;
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 3) {
      depth_ = 2;
      auto f = record_.Finish();
      if (f) entries().push_back(std::move(*f));
      else fault() = f.error();
      return true;
    }
    --depth_;
    return true;
  }

  int depth_ = 0;
  int skip_ = 0;  // nesting inside a value whose content is of no interest
  List list_ = List::None;
  std::string topKey_, key_;
  FileInfoFields record_;
};

}  // namespace

Result<SenderLists> ReadSenderLists(std::span<const uint8_t> text) {
  ListReader reader;
  const bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
  if (!parsed || reader.notObject) return Fail("invalid character in the file list");
  if (reader.filesFault) return std::unexpected(*reader.filesFault);
  if (reader.foldersFault) return std::unexpected(*reader.foldersFault);
  return std::move(reader.out);
}

}  // namespace zorv
