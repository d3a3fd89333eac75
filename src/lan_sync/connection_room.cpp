#include "lan_sync/connection_room.hpp"

#include <cassert>

#include "lan_sync/frame_io.hpp"

namespace vpos {

boost::asio::ip::address lan_source_address(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<LanConnectionRoom::Place> LanConnectionRoom::take(const boost::asio::ip::address& address) {
  const auto from = lan_source_address(address);
  std::lock_guard lock(mutex_);
  const bool paired = paired_.contains(from);
  auto held = per_address_.find(from);
  if (total_ >= kMaxLanConnections) return std::nullopt;
  if (held != per_address_.end() && held->second >= kLanConnectionsPerAddress) return std::nullopt;
  if (!paired && unpaired_ >= kMaxLanConnections - kLanRoomForPairedPeers) return std::nullopt;
  ++total_;
  if (!paired) ++unpaired_;
  ++per_address_[from];
  assert(total_ <= kMaxLanConnections && unpaired_ <= kMaxLanConnections - kLanRoomForPairedPeers);
  return Place(shared_from_this(), from, paired);
}

void LanConnectionRoom::give_back(const boost::asio::ip::address& from, bool paired) {
  std::lock_guard lock(mutex_);
  auto held = per_address_.find(from);
  // Every place given back was taken from this room, and only once.
  assert(total_ > 0 && (paired || unpaired_ > 0) && held != per_address_.end() && held->second > 0);
  --total_;
  if (!paired) --unpaired_;
  if (held != per_address_.end() && --held->second == 0) per_address_.erase(held);
}

LanConnectionRoom::Place::~Place() {
  if (room_) room_->give_back(from_, paired_);
}

void LanConnectionRoom::know_paired(const boost::asio::ip::address& from) {
  std::lock_guard lock(mutex_);
  paired_.insert(lan_source_address(from));
}

void LanConnectionRoom::know_paired_endpoints(const std::vector<std::string>& endpoints) {
  for (const auto& e : endpoints)
    if (auto at = parse_lan_endpoint(e)) know_paired(at->address());
}

}  // namespace vpos
