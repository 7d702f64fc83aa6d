#include "mdns/cache.hpp"

#include <algorithm>

namespace weftline_discovery::mdns {

namespace {

Duration seconds(std::uint32_t s) { return std::chrono::seconds(s); }

template <class E>
const E* newest(const std::vector<E>& list) {
  const E* best = nullptr;
  for (const auto& e : list) {
    if (!best || e.received >= best->received) best = &e;
  }
  return best;
}

void min_into(std::optional<Time>& acc, Time t) {
  if (!acc || t < *acc) acc = t;
}

}  // namespace

Cache::Cache(std::string service_type, CacheLimits limits, std::uint32_t seed)
    : service_type_(lower_name(service_type)), limits_(limits), rng_(seed) {}

void Cache::init_entry(Entry& e, std::uint32_t ttl, int ifindex, Time now) {
  e.ifaces = {ifindex};
  refresh_entry(e, ttl, ifindex, now);
}

void Cache::refresh_entry(Entry& e, std::uint32_t ttl, int ifindex, Time now) {
  e.received = now;
  e.ttl = ttl;
  e.expires = now + seconds(ttl);
  e.goodbye = false;
  e.refresh_step = 0;
  // 80 % of the lifetime plus up to 2 % more, so hosts that learnt a record together do not
  // all ask at once.
  const auto jitter = std::uniform_int_distribution<int>(0, 20)(rng_);
  e.next_refresh = now + seconds(ttl) * (800 + jitter) / 1000;
  if (std::find(e.ifaces.begin(), e.ifaces.end(), ifindex) == e.ifaces.end()) e.ifaces.push_back(ifindex);
  min_into(next_due_, std::min(e.expires, e.next_refresh));
}

void Cache::expire(Entry& e, Time now) {
  const Time at = now + limits_.goodbye_delay;
  if (at < e.expires) e.expires = at;
  e.goodbye = true;
  min_into(next_due_, e.expires);
}

template <class E, class Same>
void Cache::add_unique(std::vector<E>& list, bool flush, std::uint32_t ttl, int ifindex, Time now, Same same,
                       E fresh) {
  auto it = std::find_if(list.begin(), list.end(), same);
  if (ttl == 0) {
    if (it != list.end()) expire(*it, now);
    return;
  }
  if (flush) {
    for (auto& e : list) {
      if (!same(e) && now - e.received > limits_.flush_age) expire(e, now);
    }
  }
  if (it != list.end()) {
    refresh_entry(*it, ttl, ifindex, now);
    return;
  }
  if (list.size() >= limits_.max_records_per_name) return;
  init_entry(fresh, ttl, ifindex, now);
  list.push_back(std::move(fresh));
}

void Cache::add(const Message& m, int ifindex, Time now) {
  std::set<std::string> dirty;
  std::set<std::string> dirty_hosts;
  const std::string suffix = "." + service_type_;
  auto instance_for = [&](const std::string& full) -> Instance* {
    std::string key = lower_name(full);
    if (key.size() <= suffix.size() || !key.ends_with(suffix)) return nullptr;
    auto it = instances_.find(key);
    if (it == instances_.end()) {
      if (instances_.size() >= limits_.max_instances) return nullptr;
      it = instances_.emplace(key, Instance{}).first;
      it->second.name = full;
    }
    dirty.insert(key);
    return &it->second;
  };
  auto records = [&](auto&& fn) {
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& rr : *section) {
        if (rr.klass == kClassIn) fn(rr);
      }
    }
  };
  records([&](const ResourceRecord& rr) {
    if (rr.type == kTypePtr) {
      if (!names_equal(rr.name, service_type_)) return;
      const auto& target = std::get<Ptr>(rr.data).target;
      if (rr.ttl == 0) {
        auto it = instances_.find(lower_name(target));
        if (it != instances_.end() && it->second.ptr) {
          expire(*it->second.ptr, now);
          dirty.insert(it->first);
        }
        return;
      }
      Instance* inst = instance_for(target);
      if (!inst) return;
      if (inst->ptr) {
        refresh_entry(*inst->ptr, rr.ttl, ifindex, now);
      } else {
        inst->ptr.emplace();
        init_entry(*inst->ptr, rr.ttl, ifindex, now);
      }
    } else if (rr.type == kTypeSrv) {
      const auto& srv = std::get<Srv>(rr.data);
      Instance* inst = rr.ttl == 0 ? nullptr : instance_for(rr.name);
      if (rr.ttl == 0) {
        auto it = instances_.find(lower_name(rr.name));
        if (it == instances_.end()) return;
        inst = &it->second;
        dirty.insert(it->first);
      }
      if (!inst) return;
      SrvEntry fresh;
      fresh.srv = srv;
      add_unique(inst->srv, rr.cache_flush, rr.ttl, ifindex, now,
                 [&](const SrvEntry& e) {
                   return e.srv.port == srv.port && e.srv.priority == srv.priority && e.srv.weight == srv.weight &&
                          names_equal(e.srv.target, srv.target);
                 },
                 std::move(fresh));
      const std::string key = lower_name(rr.name);
      for (const auto& e : inst->srv) hosts_[lower_name(e.srv.target)].users.insert(key);
    } else if (rr.type == kTypeTxt) {
      const auto& txt = std::get<Txt>(rr.data);
      Instance* inst = nullptr;
      if (rr.ttl == 0) {
        auto it = instances_.find(lower_name(rr.name));
        if (it == instances_.end()) return;
        inst = &it->second;
        dirty.insert(it->first);
      } else {
        inst = instance_for(rr.name);
      }
      if (!inst) return;
      std::size_t size = 0;
      for (const auto& t : txt.strings) size += t.size() + 1;
      if (rr.ttl != 0 && txt_bytes_ + size > limits_.max_txt_bytes) return;
      txt_bytes_ += size;
      TxtEntry fresh;
      fresh.strings = txt.strings;
      add_unique(inst->txt, rr.cache_flush, rr.ttl, ifindex, now,
                 [&](const TxtEntry& e) { return e.strings == txt.strings; }, std::move(fresh));
    }
  });
  // Addresses only of hosts that a cached service points at, so foreign names take no room.
  records([&](const ResourceRecord& rr) {
    if (rr.type != kTypeA && rr.type != kTypeAaaa) return;
    auto it = hosts_.find(lower_name(rr.name));
    if (it == hosts_.end()) return;
    const auto& addr = std::get<boost::asio::ip::address>(rr.data);
    AddrEntry fresh;
    fresh.addr = addr;
    // A host's A and AAAA records are flushed apart: an A record never flushes AAAA records.
    std::vector<AddrEntry> same_family;
    std::vector<AddrEntry> other_family;
    for (auto& e : it->second.addrs) (e.addr.is_v4() == addr.is_v4() ? same_family : other_family).push_back(std::move(e));
    add_unique(same_family, rr.cache_flush, rr.ttl, ifindex, now,
               [&](const AddrEntry& e) { return e.addr == addr; }, std::move(fresh));
    it->second.addrs = std::move(other_family);
    for (auto& e : same_family) it->second.addrs.push_back(std::move(e));
    dirty_hosts.insert(it->first);
  });
  for (const auto& h : dirty_hosts) {
    if (auto it = hosts_.find(h); it != hosts_.end()) dirty.insert(it->second.users.begin(), it->second.users.end());
  }
  for (const auto& key : dirty) settle(key, now);
}

void Cache::forget_interface(int ifindex, Time now) {
  auto strip = [&](auto& list) {
    std::erase_if(list, [&](auto& e) {
      std::erase(e.ifaces, ifindex);
      return e.ifaces.empty();
    });
  };
  for (auto& [name, host] : hosts_) strip(host.addrs);
  std::vector<std::string> keys;
  for (auto& [key, inst] : instances_) {
    if (inst.ptr) {
      std::erase(inst.ptr->ifaces, ifindex);
      if (inst.ptr->ifaces.empty()) inst.ptr.reset();
    }
    strip(inst.srv);
    strip(inst.txt);
    keys.push_back(key);
  }
  for (const auto& key : keys) settle(key, now);
  drop_unreferenced_hosts();
  recompute_due();
}

void Cache::tick(Time now) {
  bool hosts_changed = false;
  for (auto& [name, host] : hosts_) {
    if (std::erase_if(host.addrs, [&](const AddrEntry& e) { return e.expires <= now; }) > 0) hosts_changed = true;
  }
  std::vector<std::string> keys;
  for (auto& [key, inst] : instances_) {
    bool changed = hosts_changed;
    if (inst.ptr && inst.ptr->expires <= now) {
      inst.ptr.reset();
      changed = true;
    }
    if (std::erase_if(inst.srv, [&](const SrvEntry& e) { return e.expires <= now; }) > 0) changed = true;
    if (std::erase_if(inst.txt, [&](const TxtEntry& e) { return e.expires <= now; }) > 0) changed = true;
    if (inst.address_deadline && *inst.address_deadline <= now) changed = true;
    if (changed) keys.push_back(key);
  }
  for (const auto& key : keys) settle(key, now);
  drop_unreferenced_hosts();
  recompute_due();
}

void Cache::recompute_due() {
  next_due_.reset();
  txt_bytes_ = 0;
  for (const auto& [key, inst] : instances_) {
    for (const auto& e : inst.txt) {
      for (const auto& t : e.strings) txt_bytes_ += t.size() + 1;
    }
  }
  auto add = [&](const Entry& e) {
    min_into(next_due_, e.expires);
    if (!e.goodbye && e.refresh_step < 4) min_into(next_due_, e.next_refresh);
  };
  for (const auto& [name, host] : hosts_) {
    for (const auto& e : host.addrs) add(e);
  }
  for (const auto& [key, inst] : instances_) {
    if (inst.ptr) add(*inst.ptr);
    for (const auto& e : inst.srv) add(e);
    for (const auto& e : inst.txt) add(e);
    if (inst.address_deadline) min_into(next_due_, *inst.address_deadline);
  }
}

std::vector<Question> Cache::due_queries(Time now) {
  std::vector<Question> out;
  auto ask = [&](Entry& e, const std::string& name, std::uint16_t type) {
    if (e.goodbye || e.refresh_step >= 4 || e.next_refresh > now) return;
    // Several steps may have passed at once; ask once and move past them.
    while (e.refresh_step < 4 && e.next_refresh <= now) {
      ++e.refresh_step;
      const auto jitter = std::uniform_int_distribution<int>(0, 20)(rng_);
      e.next_refresh = e.received + seconds(e.ttl) * (800 + 50 * e.refresh_step + jitter) / 1000;
    }
    Question q{name, type, kClassIn, false};
    if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(std::move(q));
  };
  for (auto& [key, inst] : instances_) {
    if (inst.ptr) ask(*inst.ptr, service_type_, kTypePtr);
    for (auto& e : inst.srv) ask(e, inst.name, kTypeSrv);
    for (auto& e : inst.txt) ask(e, inst.name, kTypeTxt);
  }
  for (auto& [name, host] : hosts_) {
    for (auto& e : host.addrs) ask(e, name, e.addr.is_v4() ? kTypeA : kTypeAaaa);
  }
  recompute_due();
  return out;
}

std::vector<ResourceRecord> Cache::known_answers(Time now) const {
  std::vector<ResourceRecord> out;
  for (const auto& [key, inst] : instances_) {
    if (!inst.ptr || inst.ptr->goodbye || inst.ptr->expires <= now) continue;
    const auto left = inst.ptr->expires - now;
    if (left * 2 <= seconds(inst.ptr->ttl)) continue;
    const auto left_secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    out.push_back({service_type_, kTypePtr, kClassIn, false, static_cast<std::uint32_t>(left_secs), Ptr{inst.name}});
  }
  return out;
}

void Cache::settle(const std::string& key, Time now) {
  auto it = instances_.find(key);
  if (it == instances_.end()) return;
  Instance& inst = it->second;
  const bool complete = inst.ptr && !inst.srv.empty() && !inst.txt.empty();
  if (!complete) {
    inst.address_deadline.reset();
    if (inst.reported) {
      inst.reported = false;
      inst.last.reset();
      push_result(key, BrowseResult{true, record::Resolved{inst.name, {}, {}, 0}});
    }
    if (!inst.ptr && inst.srv.empty() && inst.txt.empty()) instances_.erase(it);
    return;
  }
  const SrvEntry* srv = newest(inst.srv);
  const TxtEntry* txt = newest(inst.txt);
  Snapshot snap{srv->srv.port, txt->strings, {}};
  if (auto h = hosts_.find(lower_name(srv->srv.target)); h != hosts_.end()) {
    for (const auto& a : h->second.addrs) snap.addrs.push_back(a.addr);
  }
  std::sort(snap.addrs.begin(), snap.addrs.end(), record::address_before);
  snap.addrs.erase(std::unique(snap.addrs.begin(), snap.addrs.end()), snap.addrs.end());
  if (!inst.reported) {
    if (snap.addrs.empty()) {
      // Address records usually come in the same packet; give late ones a moment.
      if (!inst.address_deadline) {
        inst.address_deadline = now + limits_.address_wait;
        min_into(next_due_, *inst.address_deadline);
        return;
      }
      if (now < *inst.address_deadline) return;
    }
  } else if (inst.last == snap) {
    return;
  }
  inst.address_deadline.reset();
  inst.reported = true;
  inst.last = snap;
  record::Resolved r{inst.name, {}, snap.addrs, snap.port};
  for (const auto& s : snap.txt) {
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      r.txt.push_back({s, std::nullopt});
    } else {
      r.txt.push_back({s.substr(0, eq), s.substr(eq + 1)});
    }
  }
  push_result(key, BrowseResult{false, std::move(r)});
}

void Cache::drop_unreferenced_hosts() {
  for (auto& [name, host] : hosts_) host.users.clear();
  for (const auto& [key, inst] : instances_) {
    for (const auto& s : inst.srv) {
      if (auto it = hosts_.find(lower_name(s.srv.target)); it != hosts_.end()) it->second.users.insert(key);
    }
  }
  std::erase_if(hosts_, [](const auto& kv) { return kv.second.users.empty(); });
}

void Cache::push_result(const std::string& key, BrowseResult r) {
  auto it = pending_.find(key);
  if (r.removed && !delivered_.contains(key)) {
    // The browse task never saw this instance: nothing to take back.
    if (it != pending_.end()) {
      pending_.erase(it);
      std::erase(pending_order_, key);
    }
    return;
  }
  if (it != pending_.end()) {
    it->second = std::move(r);
    return;
  }
  if (pending_.size() >= limits_.max_pending_results) return;
  pending_.emplace(key, std::move(r));
  pending_order_.push_back(key);
}

std::optional<BrowseResult> Cache::take_result() {
  if (pending_order_.empty()) return std::nullopt;
  const std::string key = std::move(pending_order_.front());
  pending_order_.pop_front();
  auto it = pending_.find(key);
  BrowseResult r = std::move(it->second);
  pending_.erase(it);
  if (r.removed) {
    delivered_.erase(key);
  } else {
    delivered_.insert(key);
  }
  return r;
}

}  // namespace weftline_discovery::mdns
