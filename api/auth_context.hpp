#pragma once
// The caller of an authenticated REST request: the user record and the effective grants
// (server roles, community roles, owned communities), repeats removed. Plain value.

#include <memory>
#include <vector>

#include "models/account.hpp"
#include "models/auth.hpp"

namespace vostrel_api::auth_middleware {

// The effective grants, shared between the requests of a caller whose roles did not change;
// reads as the list itself.
class Grants {
 public:
  using List = std::vector<vostrel_models::auth::Permission>;
  Grants() = default;
  Grants(List list) : list_(std::make_shared<const List>(std::move(list))) {}
  Grants(std::shared_ptr<const List> list) : list_(std::move(list)) {}

  const List& list() const { return list_ ? *list_ : none(); }
  operator const List&() const { return list(); }
  List::const_iterator begin() const { return list().begin(); }
  List::const_iterator end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const vostrel_models::auth::Permission& operator[](std::size_t i) const { return list()[i]; }

 private:
  static const List& none() {
    static const List nothing;
    return nothing;
  }
  std::shared_ptr<const List> list_;
};

struct AuthenticatedContext {
  vostrel_models::auth::User user;
  Grants permissions;
};

}  // namespace vostrel_api::auth_middleware
