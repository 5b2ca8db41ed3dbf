// Plain records of the platform's controller interface, as far as the
// controller reads or fills them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/channel.hpp"
#include "hostapi/doc.hpp"
#include "hostapi/error.hpp"
#include "hostapi/time.hpp"
#include "hostapi/version.hpp"

namespace quor {

struct AvailableService {
  std::string Name;
  Version Version_;
  bool Super = false;
};

// A service's presence on a node.
struct ServiceInfo {
  std::string Name;
  std::string Version;
  std::string Status;
};

// The platform's node states; other values read as unknown.
enum class NodeState : int { kUnregistered = 0, kOffline = 1, kOnline = 2, kMaintenance = 3 };

// What a node reports of itself: its network interfaces by name.
struct NodeInterface {
  std::string Address;
};
struct NodeInfo {
  std::map<std::string, NodeInterface> Interfaces;
};

struct Node {
  std::string ID;
  std::string Name;
  std::string NetworkID;
  std::string RootID;
  std::vector<std::string> Labels;
  bool Online = false;
  NodeState State = NodeState::kUnregistered;
  std::optional<ServiceInfo> ServiceInfo_;  // present when this service is loaded on the node
  NodeInfo Info;
};

struct NodeLink {
  std::string From, To;
};

struct NodesOfNetwork {
  std::vector<Node> Nodes;
  std::vector<NodeLink> Links;
};

struct Network {
  std::string ID;
  std::string Name;
  std::string ParentID;  // empty for a root network
  bool IsDefault = false;
  Time CreateTime;
  std::string RootID;  // the root network above it (itself for a root)
};

struct NetworkFilter {
  bool RootOnly = false;
  std::string ParentID;
  std::vector<std::string> IDs;
};

struct Page {
  int64_t Offset = 0;
  int64_t Limit = 0;
};

struct NetworkPage {
  std::vector<Network> Networks;
  int64_t Total = 0;
};

enum class ServiceScope : int { kPlatform = 1, kRoot = 2, kNetwork = 3, kNode = 4 };
inline constexpr ServiceScope ServiceScopeNode = ServiceScope::kNode;

struct ConfigOp {
  std::string ID;
  std::string ConfigParams;
  std::string Source;
};

struct OpsResponse {
  Time Timestamp;
  std::string NodeID;
  Err FrameworkError;
  std::string ServiceResponse;
  Err ServiceError;
};

using OpsReplies = std::shared_ptr<Channel<OpsResponse>>;

struct AuditEvent {
  Time Time_;
  std::string SubjectType;  // AuditSubjectType
  std::string SubjectID, DeviceID, SubjectIP, EventType;
  int64_t Operation = 0;
  std::string Result, RiskLevel, ObjectType, ObjectID, ObjectPart, NodeID, Message;
  std::map<std::string, std::string> Tags;
  std::map<std::string, std::string> Fields;
};

struct EventPoint {
  std::string Item;
  std::map<std::string, std::string> Tags;
  std::map<std::string, Value> Fields;
  Time Time_;
};

struct DataDemand {
  std::string Item;
  std::vector<std::string> NodeIDs;
  Duration MinInterval{0};
};

}  // namespace quor
