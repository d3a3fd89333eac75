// How many LAN connections the listener holds, and for whom.
//
// Anyone on the LAN can open a connection to the listener without a
// credential, so the room is shared out before a byte is read:
//   - at most kMaxLanConnections connections in all;
//   - at most kLanConnectionsPerAddress from one source address, so one
//     host cannot take the room of every register;
//   - kLanRoomForPairedPeers of them only for the addresses of paired
//     registers: those of lan_sync_peers when the listener starts, and any
//     address a sync or a completed pairing has since come from (answered
//     only under a paired register's key, or making the pairing). Many
//     hosts together, or a host with many addresses, then fill the rest and
//     no more.
// A connection refused here is closed at once. The room is the listener's
// own; every place taken is given back when its Place goes.
#pragma once

#include <utility>
#include <boost/asio/ip/address.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vpos {

inline constexpr int kMaxLanConnections = 32;
inline constexpr int kLanConnectionsPerAddress = 4;
inline constexpr int kLanRoomForPairedPeers = 16;

class LanConnectionRoom : public std::enable_shared_from_this<LanConnectionRoom> {
 public:
  class Place {
   public:
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place(Place&& o) noexcept : room_(std::move(o.room_)), from_(std::move(o.from_)), paired_(o.paired_) {}
    Place& operator=(Place&& o) noexcept {
      std::swap(room_, o.room_);
      std::swap(from_, o.from_);
      std::swap(paired_, o.paired_);
      return *this;
    }
    ~Place();

   private:
    friend class LanConnectionRoom;
    Place(std::shared_ptr<LanConnectionRoom> room, boost::asio::ip::address from, bool paired)
        : room_(std::move(room)), from_(std::move(from)), paired_(paired) {}
    std::shared_ptr<LanConnectionRoom> room_;
    boost::asio::ip::address from_;
    bool paired_;
  };

  // A place for a connection from `from`, or nothing when it has none.
  std::optional<Place> take(const boost::asio::ip::address& from);
  // Counts `from` as a paired register's address from now on.
  void know_paired(const boost::asio::ip::address& from);
  // The same for each "a.b.c.d:port" / "[v6]:port" endpoint; others are skipped.
  void know_paired_endpoints(const std::vector<std::string>& endpoints);

 private:
  void give_back(const boost::asio::ip::address& from, bool paired);

  std::mutex mutex_;
  int total_ = 0;
  int unpaired_ = 0;
  std::map<boost::asio::ip::address, int> per_address_;
  std::set<boost::asio::ip::address> paired_;
};

// The key a source address is counted under: an IPv4 address also when it
// arrives mapped into IPv6.
boost::asio::ip::address lan_source_address(const boost::asio::ip::address& a);

}  // namespace vpos
