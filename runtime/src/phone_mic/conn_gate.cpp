/*
 * Decides whether an accepted connection may stay, counting open ones per peer and in total under
 * one mutex. admit checks descriptors, then the address, then the total, and hands out a Ticket
 * whose destructor calls release to undo the counts. A Place is shared by the gate and its Ticket,
 * so either side can mark it under the lock. Close callbacks run outside the lock.
 */
#include "phone_mic/conn_gate.hpp"

#include <sys/resource.h>

#include <limits>

#include "support/log.hpp"
#include "support/memory.hpp"

namespace kiv::phone_mic {

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);
// Connections served before the last one closing hands freed memory back to the system.
constexpr std::size_t kReleaseAfter = 32;
// Connections picked to give way that may still hold their places: beyond it, a flood that outruns the
// closing is refused.
constexpr std::size_t kGivingWayMax = 32;

}  // namespace

// A moved-from Ticket has a null gate_, so a place is released once.
ConnGate::Ticket::~Ticket() {
    if (gate_) gate_->release(peer_, place_);
}

void ConnGate::Ticket::authenticated() {
    if (!gate_ || !place_) return;
    std::lock_guard lk(gate_->mu_);
    place_->authenticated = true;
}

bool ConnGate::Ticket::is_authenticated() const {
    if (!gate_ || !place_) return false;
    std::lock_guard lk(gate_->mu_);
    return place_->authenticated;
}

void ConnGate::Ticket::on_give_way(std::function<void()> close) {
    if (!gate_ || !place_) return;
    {
        // The lock settles the race with admit: either the callback is stored in time for admit to
        // take it, or the place is already marked and the callback runs here.
        std::lock_guard lk(gate_->mu_);
        if (!place_->giving_way) {
            place_->close = std::move(close);
            return;
        }
    }
    if (close) close();
}

ConnGate::Clock::time_point ConnGate::Ticket::admitted() const { return place_ ? place_->admitted : Clock::time_point{}; }


std::size_t ConnGate::descriptor_limit() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
    return static_cast<std::size_t>(rl.rlim_cur);
}

// Needs mu_ held. Past 1024 keys, entries older than the interval are dropped, since they would
// permit logging anyway.
bool ConnGate::log_due(const std::string& key, Clock::time_point now) {
    if (logged_.size() > 1024)
        std::erase_if(logged_, [&](const auto& e) { return now - e.second >= kLogEvery; });
    auto [it, fresh] = logged_.try_emplace(key, now);
    if (fresh) return true;
    if (now - it->second < kLogEvery) return false;
    it->second = now;
    return true;
}

ConnGate::Refusal ConnGate::admit(int fd, const std::string& peer, std::unique_ptr<Ticket>& ticket) {
    const auto now = Clock::now();
    const std::size_t limit = descriptor_limit();
    std::unique_lock lk(mu_);
    // With a limit of 1024 and a reserve of 64, descriptor 959 passes and 960 is refused.
    if (fd < 0 || static_cast<std::size_t>(fd) + limits_.descriptor_reserve >= limit) {
        if (log_due("descriptors", now))
            log_area("phone-mic", "refusing connections: descriptor {} is within the {} kept free below the limit of {}",
                     fd, limits_.descriptor_reserve, limit);
        return Refusal::Descriptor;
    }
    std::size_t& mine = per_peer_[peer];
    if (mine >= limits_.per_address) {
        if (log_due(peer, now))
            log_area("phone-mic", "refusing connections from {}: {} open (limit {})", peer, mine, limits_.per_address);
        return Refusal::Address;
    }
    std::function<void()> close_oldest;
    // Places already giving way do not count. With 256 open and a limit of 256, one is picked and
    // the newcomer makes 257; 257 - 1 still meets the limit, so the next newcomer needs another
    // pick.
    if (total_ - giving_way_ >= limits_.total) {
        std::shared_ptr<Place> oldest;
        if (giving_way_ < kGivingWayMax)
            for (const auto& [seq, place] : places_)
                if (!place->authenticated && !place->giving_way) {
                    oldest = place;
                    break;
                }
        if (!oldest) {
            // Removes the zero entry that the lookup above created, so refused addresses do not
            // pile up in the map.
            if (mine == 0) per_peer_.erase(peer);
            if (log_due("total", now))
                log_area("phone-mic", "refusing connections: {} open (limit {})", total_, limits_.total);
            return Refusal::Total;
        }
        oldest->giving_way = true;
        ++giving_way_;
        close_oldest = std::move(oldest->close);
    }
    auto place = std::make_shared<Place>();
    place->seq = next_seq_++;
    place->admitted = now;
    places_.emplace(place->seq, place);
    ++mine;
    ++total_;
    ++served_since_release_;
    ticket = std::make_unique<Ticket>(shared_from_this(), peer, std::move(place));
    // The callback may end in a Ticket's destructor, whose release locks mu_ again; calling it
    // with the lock held could deadlock.
    lk.unlock();
    if (close_oldest) close_oldest();
    return Refusal::None;
}

void ConnGate::release(const std::string& peer, const std::shared_ptr<Place>& place) {
    bool hand_back = false;
    std::function<void()> unused;  // destroyed after the lock is released
    {
        std::lock_guard lk(mu_);
        if (place) {
            places_.erase(place->seq);
            if (place->giving_way && giving_way_ > 0) --giving_way_;
            unused = std::move(place->close);
        }
        auto it = per_peer_.find(peer);
        if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
        if (total_ > 0) --total_;
        // Requires both an empty gate and at least 32 admissions since the last hand-back, so
        // short quiet spells do not trigger it each time.
        if (total_ == 0 && served_since_release_ >= kReleaseAfter) {
            served_since_release_ = 0;
            hand_back = true;
        }
    }
    if (hand_back) release_free_memory();
}

std::size_t ConnGate::open() const {
    std::lock_guard lk(mu_);
    return total_;
}

std::size_t ConnGate::open_from(const std::string& peer) const {
    std::lock_guard lk(mu_);
    auto it = per_peer_.find(peer);
    return it == per_peer_.end() ? 0 : it->second;
}

}  // namespace kiv::phone_mic
