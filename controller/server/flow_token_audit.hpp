// Stand-in for the remembered password-reset flow until the audit change
// lands (which replaces this file with the full record).
#pragma once

namespace torvane::server {

struct FlowTokenAudit {};

}  // namespace torvane::server
