// Reads the values right under the keys of one top-level JSON object straight off the parser, for
// the session messages and the key-exchange messages alike. Nothing else of the text is ever
// built, so a peer's deep or wide JSON under an unknown key costs no memory beyond the text.
// Type errors are held until the whole text has proved to be JSON, so a syntax error always wins.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace zorv::message {

class TopLevelReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Kind { Null, Bool, Integer, Float, String, Object, Array };

  // Parses text through this reader: its syntax error if any, else its first type error.
  Result<> Read(std::string_view text);

 protected:
  // whole names the text in errors ("a message"), field its members ("message field").
  TopLevelReader(std::string whole, std::string field) : whole_(std::move(whole)), field_(std::move(field)) {}

  // A value right under a top-level key; text holds an integer's digits (of any length).
  virtual void member(const std::string& key, Kind kind, std::string_view text) = 0;
  // A string right under a top-level key, to be moved from; false hands it to member().
  virtual bool memberString(const std::string&, std::string&) { return false; }
  // Well-formed text that the parser still refuses, such as a number beyond a double ("1e999").
  virtual Error refused(size_t position, const nlohmann::detail::exception& ex) = 0;

  // "cannot unmarshal string into message field "n" of type int64"
  void wrongKind(const std::string& key, Kind kind, std::string_view type);
  void fail(Error e);

 private:
  bool null() override { return value(Kind::Null); }
  bool boolean(bool) override { return value(Kind::Bool); }
  bool number_integer(number_integer_t v) override { return value(Kind::Integer, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Kind::Integer, std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override;
  bool string(string_t& s) override;
  bool binary(binary_t&) override { return value(Kind::String); }
  bool start_object(std::size_t) override;
  bool key(string_t& k) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override;

  // Any value the callbacks did not take: at the top an error unless null, right under a key of
  // the top object for member(), anywhere deeper skipped.
  bool value(Kind k, std::string_view text = {});

  std::string whole_, field_;
  size_t size_ = 0;
  size_t depth_ = 0;
  bool topObject_ = false;
  std::string key_;
  std::optional<Error> typeError_, syntaxError_;
};

}  // namespace zorv::message
