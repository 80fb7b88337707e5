#pragma once
// The first steps of every run mode: load the configuration and run the TLS bootstrap.

#include <optional>
#include <string_view>

#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"
#include "launch/cli.hpp"
#include "server/src/tls.hpp"

namespace vostrel_server {

struct Prologue {
  vostrel_config::VostrelConfig config;         // TLS paths resolved
  std::optional<tls::Digest> leaf_cert_digest;  // present with tls.auto_generate on
};

// load_config (failure under "load configuration"), then ensure_tls (its chain unchanged).
vostrel_common::Result<Prologue> mode_prologue(const ConfigArgs& args);

// The error with which a mode stops where the tree does not yet hold the service it needs:
// `label` as the outermost message, "<service> is not built yet" as its cause.
vostrel_common::ErrorChain not_built(std::string_view label, std::string_view service);

}  // namespace vostrel_server
