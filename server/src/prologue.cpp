/*
 * Gives the run modes their shared first steps: the configuration is loaded, then ensure_tls
 * writes the resolved TLS paths into it, which is why cfg is moved into the Prologue only
 * afterwards.
 */
#include "server/src/prologue.hpp"

#include <fmt/format.h>

#include "config/loader.hpp"

namespace vostrel_server {

vostrel_common::Result<Prologue> mode_prologue(const ConfigArgs& args) {
  auto cfg = vostrel_config::load_config(args.config);
  if (!cfg) return std::unexpected(std::move(cfg.error()).context("load configuration"));
  auto digest = tls::ensure_tls(*cfg);
  if (!digest) return std::unexpected(digest.error());
  return Prologue{std::move(*cfg), *digest};
}

vostrel_common::ErrorChain not_built(std::string_view label, std::string_view service) {
  return vostrel_common::ErrorChain(fmt::format("{} is not built yet", service)).context(std::string(label));
}

}  // namespace vostrel_server
