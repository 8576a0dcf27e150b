#include "kovira/codec/describe.hpp"

#include <cctype>
#include <stdexcept>

namespace kovira::codec {
namespace {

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

std::string snake_to_camel(std::string_view s) {
  std::string out;
  bool upper = false;
  for (char c : s) {
    if (c == '_') {
      upper = true;
    } else if (upper) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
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
      if (!out.empty())
        out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
      return out;
    case TagCase::lower:
      for (char ch : name)
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      return out;
    case TagCase::screaming_snake:
    case TagCase::snake:
      for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        if (i > 0 && std::isupper(ch)) out.push_back('_');
        out.push_back(static_cast<char>(c == TagCase::snake ? std::tolower(ch) : std::toupper(ch)));
      }
      return out;
  }
  return out;
}

MemberOverride& RecordOptions::at(std::string_view member) {
  for (auto& o : overrides)
    if (o.member == member) return o;
  overrides.push_back(MemberOverride{std::string(member), {}, false, false, false});
  return overrides.back();
}

RecordOptions& RecordOptions::key(std::string_view member, std::string_view k) {
  at(member).key = std::string(k);
  return *this;
}
RecordOptions& RecordOptions::defaulted(std::string_view member) {
  at(member).defaulted = true;
  return *this;
}
RecordOptions& RecordOptions::secret(std::string_view member) {
  at(member).secret = true;
  return *this;
}
RecordOptions& RecordOptions::omit_if_none(std::string_view member) {
  at(member).omit_if_none = true;
  return *this;
}
RecordOptions& RecordOptions::object_only() {
  object_only_ = true;
  return *this;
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
    m.optional = optional[i];
    spec.members.push_back(std::move(m));
  }
  for (const auto& o : options.overrides) {
    int i = -1;
    for (std::size_t k = 0; k < spec.members.size(); ++k)
      if (spec.members[k].name == o.member) i = static_cast<int>(k);
    if (i < 0) throw std::logic_error(spec.type_name + " has no member " + o.member);
    auto& m = spec.members[static_cast<std::size_t>(i)];
    if (!o.key.empty()) m.key = o.key;
    m.defaulted = m.defaulted || o.defaulted;
    m.secret = m.secret || o.secret;
    m.omit_if_none = m.omit_if_none || o.omit_if_none;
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
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void diag_real(std::string& out, double d) {
  std::string text;
  json::Writer w(text);
  w.real(d);
  out.append(text == "null" ? (d != d ? "NaN" : (d > 0 ? "inf" : "-inf")) : text);
}

}  // namespace kovira::codec
