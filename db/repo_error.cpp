/*
 * Tells unique constraint violations from other client errors by SQLSTATE.
 */
#include "db/repo_error.hpp"

namespace vostrel_db {

bool is_unique_violation(const PgError& error) { return error.sqlstate == "23505"; }

}  // namespace vostrel_db
