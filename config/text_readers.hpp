#pragma once
// Format readers behind parse_document. Each returns the document's top-level table or the parser's
// own message (with line and column where the format reader knows them).

#include <string_view>

#include "config/loader.hpp"

namespace vostrel_config::detail {

vostrel_common::Result<Table> parse_toml(std::string_view text);
vostrel_common::Result<Table> parse_yaml(std::string_view text);
vostrel_common::Result<Table> parse_json(std::string_view text);
vostrel_common::Result<Table> parse_ini(std::string_view text);
vostrel_common::Result<Table> parse_ron(std::string_view text);
vostrel_common::Result<Table> parse_json5(std::string_view text);

}  // namespace vostrel_config::detail
