// The static service catalogue: display names, configuration schema, the
// data items that nodes report, the audit vocabulary and default rules.
#include "controller/service_controller.hpp"

namespace torvane::controller {
namespace {

quor::Labels L(const char* zh, const char* en) { return {{"zh-CN", zh}, {"en-US", en}}; }

quor::CatalogField ConfigField(const char* name, const char* type, quor::Labels label) {
  quor::CatalogField f;
  f.Name = name;
  f.Type = type;
  f.Label = std::move(label);
  return f;
}

quor::CatalogItemField ItemField(const char* name, const char* type, const char* unit,
                                 std::vector<std::string> values, quor::Labels label) {
  return quor::CatalogItemField{name, type, unit, std::move(values), std::move(label)};
}

quor::ServiceCatalog Build() {
  quor::ServiceCatalog c;
  c.Service = "torvane";
  c.Display.Name = L("Torvane", "Torvane");
  c.Grouping = "none";

  quor::CatalogSchema schema;
  schema.Raw = false;
  schema.Fields.push_back(ConfigField("scan_interval", "duration", L("扫描间隔", "Scan interval")));
  schema.Fields.push_back(ConfigField("scan_on_start", "bool", L("启动时扫描", "Scan at start")));
  auto targets = ConfigField("scan_targets", "list", L("扫描目标", "Scan targets"));
  quor::CatalogField elem;
  elem.Type = "string";
  targets.Elem.push_back(elem);
  targets.Min = 0;
  targets.Max = 256;
  schema.Fields.push_back(targets);
  schema.Fields.push_back(ConfigField("advanced", "raw", L("高级配置（镜像、身份）", "Advanced (mirror, identity)")));
  c.Config = schema;

  quor::CatalogItem scan;
  scan.Name = "torvane.scan";
  scan.Demand = "always";
  scan.Node = true;
  scan.Label = L("安全扫描", "Security scan");
  scan.Fields.push_back(ItemField("failed", "number", "count", {}, L("未通过项", "Failed checks")));
  scan.Tags.push_back(ItemField("Check", "enum", "",
                                {"account_security", "protocol_security", "authorization_security",
                                 "system_vulnerability", "log_audit"},
                                L("检查类型", "Check")));
  scan.Tags.push_back(ItemField("Risk", "enum", "", {"low", "medium", "high"}, L("风险等级", "Risk")));
  c.Items.push_back(scan);

  quor::CatalogItem tamper;
  tamper.Name = "torvane.tamper";
  tamper.Demand = "always";
  tamper.Node = true;
  tamper.Label = L("配置篡改", "Configuration tampering");
  tamper.Fields.push_back(ItemField("content", "text", "", {}, L("当前内容", "Content")));
  tamper.Fields.push_back(ItemField("exceed", "enum", "", {"true", "false"}, L("内容超长", "Content truncated")));
  tamper.Tags.push_back(ItemField("File", "text", "", {}, L("文件", "File")));
  tamper.Tags.push_back(
      ItemField("Operation", "enum", "", {"write", "remove", "rename", "create"}, L("操作", "Operation")));
  c.Items.push_back(tamper);

  c.PacketCapture = true;

  quor::AuditCatalog audit;
  audit.EventTypes = {{"torvane.identity", L("身份与凭据", "Identity and credentials")},
                      {"torvane.audit", L("导出", "Export")}};
  audit.Operations = {
      {27001, "torvane.identity", L("登录", "Sign in")},
      {27002, "torvane.identity", L("登出", "Sign out")},
      {27003, "torvane.identity", L("身份认证", "Identity verification")},
      {27004, "torvane.identity", L("修改账号密码", "Change password")},
      {27005, "torvane.identity", L("MFA 绑定", "Bind MFA")},
      {27006, "torvane.identity", L("MFA 解绑", "Unbind MFA")},
      {27007, "torvane.identity", L("MFA 验证", "Verify MFA")},
      {27008, "torvane.identity", L("切换根网络", "Switch root network")},
      {27009, "torvane.audit", L("导出", "Export")},
  };
  audit.ObjectTypes = {{"torvane.account", L("账号", "Account")},
                       {"torvane.device", L("登录设备", "Login device")},
                       {"torvane.root", L("根网络", "Root network")}};
  audit.TagKeys = {{"Role",
                    L("角色", "Role"),
                    {{"serviceAdmin", L("服务管理员", "Service administrator")},
                     {"networkAdmin", L("网络管理员", "Network administrator")},
                     {"viewer", L("只读用户", "Read-only user")},
                     {"member", L("普通成员", "Member")}}}};
  c.Audit = audit;

  quor::EventRule scanRule;
  scanRule.Name = "security scan alert";
  scanRule.Item = "torvane.scan";
  quor::EventCondition threshold;
  threshold.Mode = "threshold";
  threshold.Field = "failed";
  threshold.Op = "gt";
  threshold.Value = 0;
  scanRule.Conditions.push_back(threshold);
  scanRule.Level = "medium";
  scanRule.Handling = "auto";
  c.DefaultRules.push_back(scanRule);

  quor::EventRule tamperRule;
  tamperRule.Name = "config tamper alert";
  tamperRule.Item = "torvane.tamper";
  quor::EventCondition instant;
  instant.Mode = "instant";
  tamperRule.Conditions.push_back(instant);
  tamperRule.Level = "high";
  tamperRule.Handling = "manual";
  c.DefaultRules.push_back(tamperRule);
  return c;
}

// Complete before the first operation of the plug-in.
const bool kCatalogBuilt = (TorvaneCatalog(), true);

}  // namespace

const quor::ServiceCatalog& TorvaneCatalog() {
  static const quor::ServiceCatalog catalog = Build();
  return catalog;
}

}  // namespace torvane::controller
