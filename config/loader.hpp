#pragma once
// Loading of VostrelConfig: the configuration file (format chosen by its extension) overlaid by the
// VOSTREL_ environment variables ("__" nests, "[n]" subscripts a list element), then mapped onto the
// record. Error descriptions name the key and the kind expected, never the value found, so that a
// mistyped secret is not printed.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_config {

struct Value;
using List = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

// One node of the merged configuration tree.
struct Value {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Table> v;

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  friend bool operator==(const Value&, const Value&) = default;
};

enum class Format { Toml, Json, Yaml, Ini, Ron, Json5 };

// Parses a whole document whose top level must be a table. The error is the parser's own message.
vostrel_common::Result<Table> parse_document(Format format, std::string_view text);

// Writes the VOSTREL_-prefixed variables (name, value) over `tree`. Fails only on a value that is
// not valid UTF-8 (naming the variable); names that are not valid UTF-8 or do not form a key path are
// skipped.
vostrel_common::Result<void> apply_env(Table& tree,
                                       const std::vector<std::pair<std::string, std::string>>& env);

// Maps a merged tree onto the record: missing required sections and keys in declaration order, then
// the kinds of the values.
vostrel_common::Result<VostrelConfig> map_config(const Table& tree);

// The whole load: locate the file (relative to the working directory; without a regular file at
// `path` the extensions toml, json, yaml, yml, ini, ron, json5 are tried in turn), read and parse
// it, overlay the process environment and map the tree.
vostrel_common::Result<VostrelConfig> load_config(std::string_view path);

// The same with an explicit environment instead of the process's.
vostrel_common::Result<VostrelConfig> load_config(
    std::string_view path, const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace vostrel_config
