/*
 * Builds the specs of records and enums from their declared names and options. make_record_spec
 * derives every key by the case rule first and then lays the per-member overrides on top;
 * make_enum_spec takes its tags from a written list or, without one, from the variant names
 * through apply_tag_case. Both throw std::logic_error when an option doesn't fit the declaration.
 * The find methods turn a key or tag back into its position, and the diag functions format values
 * through the JSON escaper and writer.
 */
#include "kovira/codec/describe.hpp"

#include <cctype>
#include <stdexcept>

#include "kovira/json/escape.hpp"
#include "kovira/text/ascii.hpp"

namespace kovira::codec {
namespace {

// White space is dropped wherever it stands, even inside a name. An empty text gives no names, but
// a comma closes one each time: "A, B" gives "A" and "B", and "A," gives "A" and an empty name.
std::vector<std::string> split_names(std::string_view csv) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : csv) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      cur.push_back(c);
    }
  }
  if (!cur.empty() || !out.empty()) out.push_back(cur);
  return out;
}

std::string backticked_list(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ", ";
    out += "`" + tags[i] + "`";
  }
  return out;
}

}  // namespace

// An underscore is dropped and raises the next other character: "max_file_size" gives
// "maxFileSize". A leading one does so too, so "_id" gives "Id".
std::string snake_to_camel(std::string_view s) {
  std::string out;
  bool upper = false;
  for (char c : s) {
    if (c == '_') {
      upper = true;
    } else if (upper) {
      out.push_back(text::to_ascii_upper(c));
      upper = false;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string apply_tag_case(std::string_view name, TagCase c) {
  std::string out;
  switch (c) {
    case TagCase::as_is:
      return std::string(name);
    case TagCase::camel:
      out = std::string(name);
      if (!out.empty()) out[0] = text::to_ascii_lower(out[0]);
      return out;
    case TagCase::lower:
      return text::to_ascii_lower(name);
    case TagCase::screaming_snake:
    case TagCase::snake:
      for (std::size_t i = 0; i < name.size(); ++i) {
        const char ch = name[i];
        // Each capital past the first character opens a new word, so a run is split letter by
        // letter: "HttpError" gives "http_error", but "IOError" gives "i_o_error".
        if (i > 0 && text::is_ascii_upper(ch)) out.push_back('_');
        out.push_back(c == TagCase::snake ? text::to_ascii_lower(ch) : text::to_ascii_upper(ch));
      }
      return out;
  }
  return out;
}

// The first call for a member adds an entry with its flags off; later calls find the same entry,
// so options set one by one add up.
MemberOverride& RecordOptions::at(std::size_t member) {
  for (auto& o : overrides)
    if (o.member == member) return o;
  overrides.push_back(MemberOverride{member, {}, false, false, false, false});
  return overrides.back();
}

int RecordSpec::find(std::string_view key) const {
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].key == key) return static_cast<int>(i);
  return -1;
}

RecordSpec make_record_spec(std::string_view type_name, std::vector<std::string> names,
                            std::vector<bool> optional, const RecordOptions& options) {
  RecordSpec spec;
  spec.type_name = std::string(type_name);
  spec.object_only = options.object_only_;
  spec.expecting = "struct " + spec.type_name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    MemberSpec m;
    m.name = names[i];
    m.key = options.key_case == KeyCase::camel ? snake_to_camel(names[i]) : names[i];
    // `optional` runs parallel to `names` and is indexed unchecked, so it must be at least as
    // long.
    m.optional = optional[i];
    spec.members.push_back(std::move(m));
  }
  for (const auto& o : options.overrides) {
    if (o.member >= spec.members.size())
      throw std::logic_error(spec.type_name + ": an option names a member it lacks");
    auto& m = spec.members[o.member];
    // An empty key means "not overridden", so an entry that sets just a flag keeps the derived
    // key. Flags are or-ed in and can't be switched off here.
    if (!o.key.empty()) m.key = o.key;
    m.defaulted = m.defaulted || o.defaulted;
    m.secret = m.secret || o.secret;
    m.omit_if_none = m.omit_if_none || o.omit_if_none;
    m.key_in_errors = m.key_in_errors || o.key_in_errors;
  }
  return spec;
}

EnumOptions::EnumOptions(EnumForm f, TagCase c)
    : form(f),
      tag_case(c),
      tag_key(f == EnumForm::internal ? "kind" : "type"),
      payload_key("payload"),
      int_tag_rule(f == EnumForm::unit ? IntTags::never : IntTags::held) {}

EnumOptions& EnumOptions::keys(std::string_view tag, std::string_view payload) {
  tag_key = std::string(tag);
  payload_key = std::string(payload);
  return *this;
}
EnumOptions& EnumOptions::tags(std::string_view csv) {
  tags_csv = std::string(csv);
  return *this;
}
EnumOptions& EnumOptions::int_tags(IntTags rule) {
  int_tag_rule = rule;
  return *this;
}

int EnumSpec::find(std::string_view tag) const {
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == tag) return static_cast<int>(i);
  return -1;
}

EnumSpec make_enum_spec(std::string_view type_name, std::string_view names_csv,
                        const EnumOptions& options) {
  EnumSpec spec;
  spec.type_name = std::string(type_name);
  spec.form = options.form;
  spec.names = split_names(names_csv);
  if (!options.tags_csv.empty()) {
    spec.tags = split_names(options.tags_csv);
    // Tags and names pair up by position, so the index that find gives for a tag must also fit the
    // names.
    if (spec.tags.size() != spec.names.size())
      throw std::logic_error(spec.type_name + ": one tag per variant");
  } else {
    for (const auto& n : spec.names) spec.tags.push_back(apply_tag_case(n, options.tag_case));
  }
  spec.tag_key = options.tag_key;
  spec.payload_key = options.payload_key;
  spec.int_tags = options.int_tag_rule;
  spec.tag_list = backticked_list(spec.tags);
  return spec;
}

void diag_string(std::string& out, std::string_view s) {
  json::append_quoted(out, s, json::Escapes::diagnostic);
}

void diag_real(std::string& out, double d) {
  std::string text;
  json::Writer w(text);
  w.real(d);
  // A result of "null" marks a number that JSON can't write, and the three cases are told apart
  // here: d != d holds only for NaN.
  out.append(text == "null" ? (d != d ? "NaN" : (d > 0 ? "inf" : "-inf")) : text);
}

}  // namespace kovira::codec
