// protoc plugin that writes our message structs and codec (messages.hpp, messages.cpp) from the
// schema. Run by the build: protoc --plugin=protoc-gen-vostrel=<this> --vostrel_out=<dir>.
//
// Supported field kinds are the ones the wire rules define: string, optional string, bytes,
// uint64, uint32, int32, bool, message, repeated message, repeated string, packed repeated
// int32, and one-ofs whose members are messages. Anything else is refused, so a schema change
// that the runtime cannot honour fails the build instead of producing wrong bytes.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::OneofDescriptor;
using google::protobuf::compiler::GeneratorContext;

enum class Kind {
  String,
  OptString,
  Bytes,
  Uint64,
  Uint32,
  Int32,
  Bool,
  Message,
  RepeatedMessage,
  RepeatedString,
  PackedInt32,
  OneofMember,
};

const std::set<std::string>& cpp_keywords() {
  static const std::set<std::string> words = {
      "alignas",   "alignof",  "and",       "asm",      "auto",     "bool",      "break",     "case",
      "catch",     "char",     "class",     "concept",  "const",    "consteval", "constexpr", "constinit",
      "continue",  "co_await", "co_return", "co_yield", "decltype", "default",   "delete",    "do",
      "double",    "else",     "enum",      "explicit", "export",   "extern",    "false",     "float",
      "for",       "friend",   "goto",      "if",       "inline",   "int",       "long",      "mutable",
      "namespace", "new",      "noexcept",  "not",      "nullptr",  "operator",  "or",        "private",
      "protected", "public",   "register",  "requires", "return",   "short",     "signed",    "sizeof",
      "static",    "struct",   "switch",    "template", "this",     "throw",     "true",      "try",
      "typedef",   "typeid",   "typename",  "union",    "unsigned", "using",     "virtual",   "void",
      "volatile",  "while",    "xor"};
  return words;
}

std::string member_name(const std::string& name) { return cpp_keywords().count(name) ? name + "_" : name; }

std::uint32_t wire_of(Kind kind) {
  switch (kind) {
    case Kind::Uint64:
    case Kind::Uint32:
    case Kind::Int32:
    case Kind::Bool:
      return 0;
    default:
      return 2;
  }
}

std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

struct Field {
  const FieldDescriptor* fd = nullptr;
  Kind kind = Kind::String;
  std::uint64_t key = 0;
  std::size_t key_len = 0;
  std::size_t oneof_index = 0;  // variant index of a one-of member (monostate is 0)
};

class Generator final : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string&, GeneratorContext* context,
                std::string* error) const override {
    State state;
    state.file = file;
    if (!classify(state, error) || !order(state, error)) return false;
    mark_borrowed(state);
    write(context, "messages.hpp", header(state));
    write(context, "messages.cpp", source(state));
    return true;
  }

  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

 private:
  struct State {
    const FileDescriptor* file = nullptr;
    std::map<const Descriptor*, std::vector<Field>> fields;  // by ascending number
    std::vector<const Descriptor*> ordered;                  // dependencies first
    std::set<const Descriptor*> borrowed;
  };

  static void write(GeneratorContext* context, const std::string& name, const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(name));
    google::protobuf::io::Printer printer(out.get(), '$');
    printer.PrintRaw(text);
  }

  static bool classify(State& state, std::string* error) {
    for (int m = 0; m < state.file->message_type_count(); ++m) {
      const Descriptor* message = state.file->message_type(m);
      if (message->nested_type_count() || message->enum_type_count()) {
        *error = message->name() + ": nested types are not supported";
        return false;
      }
      std::vector<Field> fields;
      for (int f = 0; f < message->field_count(); ++f) {
        const FieldDescriptor* fd = message->field(f);
        Field field;
        field.fd = fd;
        const auto type = fd->type();
        const OneofDescriptor* oneof = fd->real_containing_oneof();
        if (oneof) {
          if (type != FieldDescriptor::TYPE_MESSAGE) {
            *error = message->name() + "." + fd->name() + ": one-of members must be messages";
            return false;
          }
          field.kind = Kind::OneofMember;
        } else if (fd->is_repeated()) {
          if (type == FieldDescriptor::TYPE_MESSAGE)
            field.kind = Kind::RepeatedMessage;
          else if (type == FieldDescriptor::TYPE_STRING)
            field.kind = Kind::RepeatedString;
          else if (type == FieldDescriptor::TYPE_INT32 && fd->is_packed())
            field.kind = Kind::PackedInt32;
          else {
            *error = message->name() + "." + fd->name() + ": unsupported repeated kind";
            return false;
          }
        } else if (type == FieldDescriptor::TYPE_MESSAGE) {
          field.kind = Kind::Message;
        } else if (type == FieldDescriptor::TYPE_STRING) {
          field.kind = fd->has_presence() ? Kind::OptString : Kind::String;
        } else if (fd->has_presence()) {
          *error = message->name() + "." + fd->name() + ": only strings may be optional";
          return false;
        } else if (type == FieldDescriptor::TYPE_BYTES) {
          field.kind = Kind::Bytes;
        } else if (type == FieldDescriptor::TYPE_UINT64) {
          field.kind = Kind::Uint64;
        } else if (type == FieldDescriptor::TYPE_UINT32) {
          field.kind = Kind::Uint32;
        } else if (type == FieldDescriptor::TYPE_INT32) {
          field.kind = Kind::Int32;
        } else if (type == FieldDescriptor::TYPE_BOOL) {
          field.kind = Kind::Bool;
        } else {
          *error = message->name() + "." + fd->name() + ": unsupported field type";
          return false;
        }
        if (fd->message_type() && fd->message_type()->file() != state.file) {
          *error = message->name() + "." + fd->name() + ": types of other files are not supported";
          return false;
        }
        field.key = (static_cast<std::uint64_t>(fd->number()) << 3) | wire_of(field.kind);
        field.key_len = varint_len(field.key);
        fields.push_back(field);
      }
      std::sort(fields.begin(), fields.end(),
                [](const Field& a, const Field& b) { return a.fd->number() < b.fd->number(); });
      // Variant alternatives follow the members' numbers, after the empty state.
      std::map<const OneofDescriptor*, std::size_t> next;
      for (Field& field : fields)
        if (field.kind == Kind::OneofMember) field.oneof_index = ++next[field.fd->real_containing_oneof()];
      state.fields[message] = std::move(fields);
    }
    return true;
  }

  // Dependencies first; a message that contains itself (directly or not) cannot be a plain
  // value member and is refused.
  static bool order(State& state, std::string* error) {
    std::map<const Descriptor*, int> mark;  // 1 visiting, 2 done
    std::function<bool(const Descriptor*)> visit = [&](const Descriptor* message) {
      if (mark[message] == 2) return true;
      if (mark[message] == 1) {
        *error = message->name() + ": recursive messages are not supported";
        return false;
      }
      mark[message] = 1;
      for (const Field& field : state.fields[message])
        if (field.fd->message_type() && !visit(field.fd->message_type())) return false;
      mark[message] = 2;
      state.ordered.push_back(message);
      return true;
    };
    for (int m = 0; m < state.file->message_type_count(); ++m)
      if (!visit(state.file->message_type(m))) return false;
    return true;
  }

  // Everything a client envelope reaches is decoded from client input and borrows it.
  static void mark_borrowed(State& state) {
    std::vector<const Descriptor*> work;
    for (const Descriptor* message : state.ordered) {
      const std::string& name = message->name();
      const std::string suffix = "ClientEnvelope";
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        work.push_back(message);
    }
    while (!work.empty()) {
      const Descriptor* message = work.back();
      work.pop_back();
      if (!state.borrowed.insert(message).second) continue;
      for (const Field& field : state.fields[message])
        if (field.fd->message_type()) work.push_back(field.fd->message_type());
    }
  }

  static std::string text_type(bool borrowed) { return borrowed ? "std::string_view" : "std::string"; }

  static std::string oneof_type(const State& state, const OneofDescriptor* oneof, const Descriptor* message) {
    std::string type = "std::variant<std::monostate";
    for (const Field& field : state.fields.at(message))
      if (field.kind == Kind::OneofMember && field.fd->real_containing_oneof() == oneof)
        type += ", " + field.fd->message_type()->name();
    return type + ">";
  }

  static std::string header(const State& state) {
    std::string out;
    out +=
        "#pragma once\n"
        "// Generated from " +
        state.file->name() +
        " by protoc-gen-vostrel. Do not edit.\n"
        "// One struct per message, fields in number order; see models/proto/wire.hpp for the\n"
        "// operations every struct offers and the decoding rules.\n\n"
        "#include <cstddef>\n#include <cstdint>\n#include <optional>\n#include <span>\n"
        "#include <string>\n#include <string_view>\n#include <variant>\n#include <vector>\n\n"
        "#include \"models/proto/wire.hpp\"\n\n"
        "namespace vostrel_models::proto {\n\n";
    for (const Descriptor* message : state.ordered) {
      const std::string& name = message->name();
      const bool borrowed = state.borrowed.count(message) > 0;
      out += "struct " + name + " {\n";
      out += "  static constexpr std::string_view kName = \"" + name + "\";\n";
      out += std::string("  // Strings and bytes ") +
             (borrowed ? "point into the decoded input, which must outlive the record.\n"
                       : "are owned by the record.\n");
      out +=
          std::string("  static constexpr bool kBorrowsInput = ") + (borrowed ? "true" : "false") + ";\n\n";
      std::set<const OneofDescriptor*> declared;
      for (const Field& field : state.fields.at(message)) {
        const std::string member = member_name(field.fd->name());
        const std::string text = text_type(borrowed);
        switch (field.kind) {
          case Kind::String:
          case Kind::Bytes:
            out += "  " + text + " " + member + ";\n";
            break;
          case Kind::OptString:
            out += "  std::optional<" + text + "> " + member + ";\n";
            break;
          case Kind::Uint64:
            out += "  std::uint64_t " + member + " = 0;\n";
            break;
          case Kind::Uint32:
            out += "  std::uint32_t " + member + " = 0;\n";
            break;
          case Kind::Int32:
            out += "  std::int32_t " + member + " = 0;\n";
            break;
          case Kind::Bool:
            out += "  bool " + member + " = false;\n";
            break;
          case Kind::Message:
            out += "  std::optional<" + field.fd->message_type()->name() + "> " + member + ";\n";
            break;
          case Kind::RepeatedMessage:
            out += "  std::vector<" + field.fd->message_type()->name() + "> " + member + ";\n";
            break;
          case Kind::RepeatedString:
            out += "  std::vector<" + text + "> " + member + ";\n";
            break;
          case Kind::PackedInt32:
            out += "  std::vector<std::int32_t> " + member + ";\n";
            break;
          case Kind::OneofMember: {
            const OneofDescriptor* oneof = field.fd->real_containing_oneof();
            if (declared.insert(oneof).second)
              out += "  // Variant index = position among the members by number, 0 = unset.\n  " +
                     oneof_type(state, oneof, message) + " " + member_name(oneof->name()) + ";\n";
            break;
          }
        }
      }
      out +=
          "\n  std::size_t encoded_len() const;\n"
          "  // Writes exactly encoded_len() bytes at `out`; returns the end.\n"
          "  std::uint8_t* write_to(std::uint8_t* out) const;\n"
          "  DecodeStatus merge_field(std::uint32_t number, WireType wire, Reader& in, "
          "int budget);\n\n"
          "  EncodeStatus encode(Buffer& out) const { return detail::append(*this, out, "
          "false); }\n"
          "  EncodeStatus encode_length_delimited(Buffer& out) const {\n"
          "    return detail::append(*this, out, true);\n  }\n";
      out += "  static DecodeResult<" + name +
             "> decode(std::span<const std::uint8_t> input) {\n"
             "    return detail::decode<" +
             name + ">(input);\n  }\n";
      out += "  static DecodeResult<" + name +
             "> decode_length_delimited(std::span<const std::uint8_t> input,\n"
             "                                                   std::size_t* consumed = "
             "nullptr) {\n"
             "    return detail::decode_length_delimited<" +
             name + ">(input, consumed);\n  }\n";
      out += "  friend bool operator==(const " + name + "&, const " + name + "&) = default;\n};\n\n";
    }
    out +=
        "// Every message of the schema by name, for tests and tools: `reencode` decodes `input`\n"
        "// plainly as that message and appends the record's plain encoding to `out`.\n"
        "struct MessageCodec {\n"
        "  std::string_view name;\n"
        "  bool borrows_input;\n"
        "  DecodeStatus (*reencode)(std::span<const std::uint8_t> input, Buffer& out);\n"
        "};\n"
        "std::span<const MessageCodec> message_codecs();\n\n"
        "}  // namespace vostrel_models::proto\n";
    return out;
  }

  static std::string key_literal(const Field& field) { return std::to_string(field.key) + "u"; }

  // Encoded length of one present value `v` of the field (key included).
  static std::string value_len(const Field& field, const std::string& v) {
    const std::string k = std::to_string(field.key_len);
    switch (field.kind) {
      case Kind::String:
      case Kind::Bytes:
      case Kind::RepeatedString:
        return k + " + detail::delimited_len(" + v + ".size())";
      case Kind::OptString:
        return k + " + detail::delimited_len(" + v + "->size())";
      case Kind::Uint64:
      case Kind::Uint32:
        return k + " + detail::varint_len(" + v + ")";
      case Kind::Int32:
        return k + " + detail::int32_len(" + v + ")";
      case Kind::Bool:
        return k + " + 1";
      case Kind::Message:
        return k + " + detail::delimited_len(" + v + "->encoded_len())";
      case Kind::RepeatedMessage:
      case Kind::OneofMember:
        return k + " + detail::delimited_len(" + v + ".encoded_len())";
      case Kind::PackedInt32:
        return k + " + detail::delimited_len(detail::packed_int32_body_len(" + v + "))";
    }
    return "0";
  }

  static std::string write_value(const Field& field, const std::string& v) {
    const std::string key = "p = detail::write_varint(p, " + key_literal(field) + "); ";
    switch (field.kind) {
      case Kind::String:
      case Kind::Bytes:
      case Kind::RepeatedString:
        return key + "p = detail::write_delimited(p, " + v + ");";
      case Kind::OptString:
        return key + "p = detail::write_delimited(p, *" + v + ");";
      case Kind::Uint64:
      case Kind::Uint32:
        return key + "p = detail::write_varint(p, " + v + ");";
      case Kind::Int32:
        return key + "p = detail::write_int32(p, " + v + ");";
      case Kind::Bool:
        return key + "*p++ = 1;";
      case Kind::Message:
        return key + "p = detail::write_varint(p, " + v + "->encoded_len()); p = " + v + "->write_to(p);";
      case Kind::RepeatedMessage:
      case Kind::OneofMember:
        return key + "p = detail::write_varint(p, " + v + ".encoded_len()); p = " + v + ".write_to(p);";
      case Kind::PackedInt32:
        return key + "p = detail::write_packed_int32(p, " + v + ");";
    }
    return "";
  }

  static std::string presence(const Field& field, const std::string& v) {
    switch (field.kind) {
      case Kind::String:
      case Kind::Bytes:
      case Kind::PackedInt32:
        return "!" + v + ".empty()";
      case Kind::Uint64:
      case Kind::Uint32:
      case Kind::Int32:
        return v + " != 0";
      default:
        return v;  // optional string, bool, message
    }
  }

  static std::string source(const State& state) {
    std::string out;
    out += "// Generated from " + state.file->name() +
           " by protoc-gen-vostrel. Do not edit.\n"
           "#include \"models/proto/messages.hpp\"\n\n"
           "namespace vostrel_models::proto {\n\n";
    for (const Descriptor* message : state.ordered) {
      const std::string& name = message->name();
      const auto& fields = state.fields.at(message);

      // encoded_len
      out += "std::size_t " + name + "::encoded_len() const {\n  std::size_t n = 0;\n";
      for (const Field& field : fields) {
        const std::string m = member_name(field.fd->name());
        switch (field.kind) {
          case Kind::RepeatedMessage:
          case Kind::RepeatedString:
            out += "  for (const auto& e : " + m + ") n += " + value_len(field, "e") + ";\n";
            break;
          case Kind::OneofMember: {
            const std::string o = member_name(field.fd->real_containing_oneof()->name());
            const std::string i = std::to_string(field.oneof_index);
            out += "  if (" + o + ".index() == " + i +
                   ") n += " + value_len(field, "std::get<" + i + ">(" + o + ")") + ";\n";
            break;
          }
          default:
            out += "  if (" + presence(field, m) + ") n += " + value_len(field, m) + ";\n";
        }
      }
      out += "  return n;\n}\n\n";

      // write_to
      out += "std::uint8_t* " + name + "::write_to(std::uint8_t* p) const {\n";
      for (const Field& field : fields) {
        const std::string m = member_name(field.fd->name());
        switch (field.kind) {
          case Kind::RepeatedMessage:
          case Kind::RepeatedString:
            out += "  for (const auto& e : " + m + ") { " + write_value(field, "e") + " }\n";
            break;
          case Kind::OneofMember: {
            const std::string o = member_name(field.fd->real_containing_oneof()->name());
            const std::string i = std::to_string(field.oneof_index);
            out += "  if (" + o + ".index() == " + i + ") { const auto& v = std::get<" + i + ">(" + o +
                   "); " + write_value(field, "v") + " }\n";
            break;
          }
          default:
            out += "  if (" + presence(field, m) + ") { " + write_value(field, m) + " }\n";
        }
      }
      out += "  return p;\n}\n\n";

      // merge_field
      out += "DecodeStatus " + name +
             "::merge_field(std::uint32_t number, WireType wire, Reader& in, int budget) {\n";
      out += "  switch (number) {\n";
      for (const Field& field : fields) {
        const std::string m = member_name(field.fd->name());
        std::string call;
        std::string trail_field = field.fd->name();
        switch (field.kind) {
          case Kind::String:
          case Kind::OptString:
            call = "detail::merge_string(wire, in, " + m + ")";
            break;
          case Kind::Bytes:
            call = "detail::merge_bytes(wire, in, " + m + ")";
            break;
          case Kind::Uint64:
            call = "detail::merge_uint64(wire, in, " + m + ")";
            break;
          case Kind::Uint32:
            call = "detail::merge_uint32(wire, in, " + m + ")";
            break;
          case Kind::Int32:
            call = "detail::merge_int32(wire, in, " + m + ")";
            break;
          case Kind::Bool:
            call = "detail::merge_bool(wire, in, " + m + ")";
            break;
          case Kind::Message:
            call = "detail::merge_message(wire, in, budget, " + m + ")";
            break;
          case Kind::RepeatedMessage:
            call = "detail::merge_repeated_message(wire, in, budget, " + m + ")";
            break;
          case Kind::RepeatedString:
            call = "detail::merge_repeated_string(wire, in, " + m + ")";
            break;
          case Kind::PackedInt32:
            call = "detail::merge_packed_int32(wire, in, " + m + ")";
            break;
          case Kind::OneofMember: {
            const OneofDescriptor* oneof = field.fd->real_containing_oneof();
            trail_field = oneof->name();
            call = "detail::merge_oneof_member<" + std::to_string(field.oneof_index) +
                   ">(wire, in, budget, " + member_name(oneof->name()) + ")";
            break;
          }
        }
        out += "    case " + std::to_string(field.fd->number()) + ":\n      return detail::with_trail(" +
               call + ", kName, \"" + trail_field + "\");\n";
      }
      out += "    default:\n      return detail::skip_field(number, wire, in, budget);\n  }\n}\n\n";
    }

    // Registry.
    out +=
        "namespace {\ntemplate <class M>\n"
        "DecodeStatus reencode(std::span<const std::uint8_t> input, Buffer& out) {\n"
        "  auto decoded = M::decode(input);\n"
        "  if (!decoded) return std::unexpected(std::move(decoded.error()));\n"
        "  if (auto encoded = decoded->encode(out); !encoded)\n"
        "    return detail::error(encoded.error().message());\n"
        "  return {};\n}\n\n"
        "constexpr MessageCodec kCodecs[] = {\n";
    for (const Descriptor* message : state.ordered)
      out += "    {\"" + message->name() + "\", " + (state.borrowed.count(message) ? "true" : "false") +
             ", &reencode<" + message->name() + ">},\n";
    out +=
        "};\n}  // namespace\n\n"
        "std::span<const MessageCodec> message_codecs() { return kCodecs; }\n\n"
        "}  // namespace vostrel_models::proto\n";
    return out;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
