// Runs SQL text of our own (schema statements) on a connection; the one
// place that turns SQLite's message into an error value.
#pragma once

#include "hostapi/error.hpp"

struct sqlite3;

namespace host {

quor::Err SqliteExec(sqlite3* db, const char* sql);

}  // namespace host
