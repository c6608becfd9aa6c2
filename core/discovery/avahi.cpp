// The Avahi client on its threaded poll. Every Avahi callback runs on Avahi's thread with the
// poll lock held and only turns what it gets into events on the queues; calls from other
// threads take the poll lock first. The client waits for a daemon that is not running (no-fail
// mode); one that loses its daemon is replaced by a new one that waits in the same way, and
// browsing and the record follow each client that reaches the daemon.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "discovery/service.hpp"

namespace quillet::discovery {
namespace {

// "_quillet._tcp.local." as Avahi wants it: type "_quillet._tcp", domain "local".
struct TypeAndDomain {
  std::string type;
  std::string domain;
};

TypeAndDomain split_service_type(std::string_view full) {
  if (full.ends_with('.')) full.remove_suffix(1);
  const size_t first = full.find('.');
  const size_t second = first == std::string_view::npos ? first : full.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(full), "local"};
  return {std::string(full.substr(0, second)), std::string(full.substr(second + 1))};
}

std::string without_final_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

AvahiStringList* to_string_list(const std::vector<TxtProperty>& txt) {
  AvahiStringList* list = nullptr;
  // Avahi keeps the list in reverse; adding in record order yields the record's order.
  for (const TxtProperty& property : txt) {
    std::string entry = property.key;
    if (property.value) entry += "=" + *property.value;
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(entry.data()),
                                           entry.size());
  }
  return list;
}

std::vector<TxtProperty> from_string_list(AvahiStringList* list) {
  std::vector<TxtProperty> out;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    const auto* bytes = reinterpret_cast<const char*>(avahi_string_list_get_text(item));
    const std::string_view entry(bytes, avahi_string_list_get_size(item));
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      out.push_back({std::string(entry), std::nullopt});
    } else {
      out.push_back({std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1))});
    }
  }
  return {out.rbegin(), out.rend()};
}

std::optional<SocketAddress> from_avahi_address(const AvahiAddress& address) {
  if (address.proto == AVAHI_PROTO_INET) {
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address.data.ipv4.address, 4);
    return SocketAddress::v4(bytes, 0);
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), address.data.ipv6.address, 16);
    return SocketAddress::v6(bytes, 0);
  }
  return std::nullopt;
}

AvahiAddress to_avahi_address(const SocketAddress& address) {
  AvahiAddress out{};
  if (address.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    const auto bytes = address.v4_bytes();
    std::memcpy(&out.data.ipv4.address, bytes.data(), 4);
  } else {
    out.proto = AVAHI_PROTO_INET6;
    std::memcpy(out.data.ipv6.address, address.v6_bytes().data(), 16);
  }
  return out;
}

class AvahiService final : public MdnsService {
 public:
  AvahiService(bool ipv4_only, channel::Sender<ServiceEvent> service_events,
               channel::Sender<BrowseEvent> browse_events)
      : protocol_(ipv4_only ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC),
        service_events_(std::move(service_events)),
        browse_events_(std::move(browse_events)) {}

  ~AvahiService() override {
    // Stopping first means no callback runs while the client (and with it the registration)
    // is freed; the daemon then withdraws the record.
    if (running_) avahi_threaded_poll_stop(poll_);
    if (replace_client_) avahi_threaded_poll_get(poll_)->timeout_free(replace_client_);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  AvahiService(const AvahiService&) = delete;
  AvahiService& operator=(const AvahiService&) = delete;

  // Connects to the system bus and starts the client's thread; returns why the daemon cannot be
  // reached when the client waits for it.
  Result<std::optional<Error>> connect() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return fail(Error::message(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    replace_client_ = api->timeout_new(api, nullptr, &AvahiService::on_replace_client, this);
    if (!replace_client_) return fail(Error::message(avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    if (auto opened = open_client(); !opened) return fail(opened.error());
    std::optional<Error> absent;
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING) {
      absent = Error::message(avahi_strerror(AVAHI_ERR_NO_DAEMON));
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      return fail(Error::message(avahi_strerror(AVAHI_ERR_FAILURE)));
    }
    running_ = true;
    return absent;
  }

  Status browse(const std::string& service_type) override {
    Lock lock(poll_);
    browsed_ = split_service_type(service_type);
    if (!connected()) return {};
    return start_browsing();
  }

  Status register_record(const ServiceRecord& record) override {
    Lock lock(poll_);
    wanted_ = record;
    // Without a daemon, or while it still establishes its host name, the record waits for the
    // running state.
    if (!client_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return {};
    return publish();
  }

  void wake_on_event(std::function<void()> wake) override {
    Lock lock(poll_);
    wake_ = std::move(wake);
  }

 private:
  class Lock {
   public:
    explicit Lock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~Lock() { avahi_threaded_poll_unlock(poll_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    AvahiThreadedPoll* poll_;
  };

  // One resolver per interface and protocol on which a service instance was found.
  using ResolverKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;
  using Seen = std::pair<AvahiIfIndex, AvahiProtocol>;

  // What the resolvers of one instance found so far.
  struct Instance {
    std::map<Seen, SocketAddress> addresses;
    uint16_t port = 0;
    std::vector<TxtProperty> txt;
    bool resolved = false;
  };

  Status client_failure() const {
    return fail(Error::message(avahi_strerror(avahi_client_errno(client_))));
  }

  // Whether the client talks to a daemon, which browsing needs.
  bool connected() const {
    if (!client_) return false;
    const AvahiClientState state = avahi_client_get_state(client_);
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
           state == AVAHI_CLIENT_S_COLLISION;
  }

  Status open_client() {
    int error = 0;
    // `on_client` sets `client_` already, as the client reports its first state from within.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiService::on_client, this, &error);
    client_ = client;
    if (!client) return fail(Error::message(avahi_strerror(error)));
    return {};
  }

  Status start_browsing() {
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, protocol_,
                                         browsed_->type.c_str(), browsed_->domain.c_str(),
                                         AvahiLookupFlags(0), &AvahiService::on_browse, this);
    if (!browser_) return client_failure();
    return {};
  }

  // The client lost its daemon, and with it its browsing (every instance it found is reported
  // gone) and the record.
  void lose_daemon() {
    for (const auto& entry : instances_) {
      send_browse(
          ServiceRemoved{entry.first + "." + browsed_->type + "." + browsed_->domain + "."});
    }
    instances_.clear();
    resolvers_.clear();
    browser_ = nullptr;
    group_ = nullptr;
    committed_.reset();
  }

  // Event senders run under the poll lock, like every use of `wake_`.
  void report(ServiceEventKind kind, std::string text = {}) {
    service_events_.send(ServiceEvent{kind, std::move(text)});
    if (wake_) wake_();
  }

  // The wanted record under the name it is published with.
  ServiceRecord to_publish() const {
    ServiceRecord record = *wanted_;
    if (alternative_name_) record.instance_name = *alternative_name_;
    return record;
  }

  // Another host holds the name: the next registration takes Avahi's alternative ("NAME #2").
  void take_alternative_name() {
    if (!wanted_) return;
    char* next = avahi_alternative_service_name(to_publish().instance_name.c_str());
    if (!next) return;
    alternative_name_ = next;
    avahi_free(next);
  }

  void send_browse(BrowseEvent event) {
    browse_events_.send(std::move(event));
    if (wake_) wake_();
  }

  // Brings the entry group to the wanted record, or leaves that to the group's next state.
  Status publish() {
    if (!group_) {
      group_ = avahi_entry_group_new(client_, &AvahiService::on_group, this);
      if (!group_) return client_failure();
    }
    const ServiceRecord record = to_publish();
    const bool established =
        committed_ && avahi_entry_group_get_state(group_) == AVAHI_ENTRY_GROUP_ESTABLISHED;
    const TypeAndDomain name = split_service_type(record.service_type);
    switch (record_change(committed_, established, record)) {
      case RecordChange::None:
      case RecordChange::Wait:
        return {};
      case RecordChange::UpdateTxt: {
        AvahiStringList* txt = to_string_list(record.txt);
        const int result = avahi_entry_group_update_service_txt_strlst(
            group_, AVAHI_IF_UNSPEC, protocol_, AvahiPublishFlags(0), record.instance_name.c_str(),
            name.type.c_str(), name.domain.c_str(), txt);
        avahi_string_list_free(txt);
        if (result >= 0) {
          committed_ = record;
          return {};
        }
        break;  // register the whole record afresh
      }
      case RecordChange::Register:
        break;
    }
    avahi_entry_group_reset(group_);
    committed_.reset();
    const std::string host = without_final_dot(record.host_name);
    for (const SocketAddress& ip : record.addresses) {
      const auto address = to_avahi_address(ip);
      // No reverse entry: the daemon already publishes one for each of its own addresses.
      const int result = avahi_entry_group_add_address(
          group_, AVAHI_IF_UNSPEC, protocol_, AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
      if (result < 0) return group_failure(result);
    }
    AvahiStringList* txt = to_string_list(record.txt);
    int result = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, protocol_, AvahiPublishFlags(0), record.instance_name.c_str(),
        name.type.c_str(), name.domain.c_str(), record.addresses.empty() ? nullptr : host.c_str(),
        record.port, txt);
    avahi_string_list_free(txt);
    if (result == AVAHI_ERR_COLLISION) take_alternative_name();  // held by another local client
    if (result < 0) return group_failure(result);
    result = avahi_entry_group_commit(group_);
    if (result < 0) return group_failure(result);
    committed_ = record;
    return {};
  }

  // Publishes the wanted record where it is not; a failure has discovery register it again.
  void publish_wanted() {
    if (!wanted_) return;
    if (auto published = publish(); !published) {
      report(ServiceEventKind::RecordLost, published.error().full_form());
    }
  }

  Status group_failure(int result) {
    avahi_entry_group_reset(group_);
    return fail(Error::message(avahi_strerror(result)));
  }

  void send_instance(const std::string& instance_name) {
    const auto found = instances_.find(instance_name);
    if (found == instances_.end() || !found->second.resolved) return;
    ResolvedService service;
    service.instance_name = instance_name;
    service.port = found->second.port;
    service.txt = found->second.txt;
    for (const auto& [seen, ip] : found->second.addresses) {
      service.addresses.push_back({ip, static_cast<uint32_t>(seen.first)});
    }
    send_browse(ServiceResolved{std::move(service)});
  }

  void on_found(const AvahiBrowserEvent event, AvahiIfIndex interface, AvahiProtocol protocol,
                const char* instance, const char* type, const char* domain) {
    if (event == AVAHI_BROWSER_NEW) {
      ResolverKey key{interface, protocol, instance};
      if (resolvers_.contains(key)) return;
      // The address family follows the protocol the service was seen on: one address each.
      AvahiServiceResolver* resolver =
          avahi_service_resolver_new(client_, interface, protocol, instance, type, domain, protocol,
                                     AvahiLookupFlags(0), &AvahiService::on_resolve, this);
      if (!resolver) {
        report(ServiceEventKind::Failure, avahi_strerror(avahi_client_errno(client_)));
        return;
      }
      resolvers_.emplace(std::move(key), resolver);
      return;
    }
    // A removal on one interface and protocol: the instance is gone once none is left.
    const auto resolver = resolvers_.find(ResolverKey{interface, protocol, instance});
    if (resolver != resolvers_.end()) {
      avahi_service_resolver_free(resolver->second);
      resolvers_.erase(resolver);
    }
    const auto found = instances_.find(instance);
    if (found != instances_.end()) found->second.addresses.erase({interface, protocol});
    const bool still_seen = std::any_of(resolvers_.begin(), resolvers_.end(), [&](auto& entry) {
      return std::get<2>(entry.first) == instance;
    });
    if (still_seen) {
      if (found != instances_.end() && !found->second.addresses.empty()) send_instance(instance);
      return;
    }
    if (found != instances_.end()) instances_.erase(found);
    send_browse(ServiceRemoved{std::string(instance) + "." + type + "." + domain + "."});
  }

  void on_resolved(AvahiIfIndex interface, AvahiProtocol protocol, AvahiResolverEvent event,
                   const char* instance, const AvahiAddress* address, uint16_t port,
                   AvahiStringList* txt) {
    Instance& known = instances_[instance];
    if (event != AVAHI_RESOLVER_FOUND || !address) {
      if (known.addresses.erase({interface, protocol}) && !known.addresses.empty()) {
        send_instance(instance);
      }
      return;
    }
    const auto ip = from_avahi_address(*address);
    if (!ip) return;
    known.addresses[{interface, protocol}] = *ip;
    known.port = port;
    known.txt = from_string_list(txt);
    known.resolved = true;
    send_instance(instance);
  }

  static void on_client(AvahiClient* client, AvahiClientState state, void* self_pointer) {
    auto* self = static_cast<AvahiService*>(self_pointer);
    self->client_ = client;
    if (self->browsed_ && !self->browser_ && self->connected()) {
      if (auto browsing = self->start_browsing(); !browsing) {
        self->report(ServiceEventKind::Failure, browsing.error().full_form());
      }
    }
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish_wanted();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's host name changes; the record is registered again once it runs.
        if (self->group_) avahi_entry_group_reset(self->group_);
        self->committed_.reset();
        break;
      case AVAHI_CLIENT_FAILURE:
        self->report(ServiceEventKind::Failure, avahi_strerror(avahi_client_errno(client)));
        self->lose_daemon();
        // A daemon that went away may come back: a new client waits for it. The client is
        // replaced outside its own callback.
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          timeval now{};
          avahi_threaded_poll_get(self->poll_)
              ->timeout_update(self->replace_client_, avahi_elapse_time(&now, 0, 0));
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void on_replace_client(AvahiTimeout* timeout, void* self_pointer) {
    auto* self = static_cast<AvahiService*>(self_pointer);
    avahi_threaded_poll_get(self->poll_)->timeout_update(timeout, nullptr);
    if (self->client_) avahi_client_free(self->client_);
    if (auto opened = self->open_client(); !opened) {
      self->report(ServiceEventKind::Failure, opened.error().full_form());
    }
  }

  // The daemon withdraws a record that lost a conflict for good; discovery registers it again.
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self_pointer) {
    auto* self = static_cast<AvahiService*>(self_pointer);
    switch (state) {
      case AVAHI_ENTRY_GROUP_COLLISION:
        self->committed_.reset();
        self->take_alternative_name();
        self->report(ServiceEventKind::RecordLost, avahi_strerror(AVAHI_ERR_COLLISION));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->committed_.reset();
        self->report(ServiceEventKind::RecordLost,
                     avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->report(ServiceEventKind::RecordPublished);
        self->publish_wanted();  // a change asked for while it was probed
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* instance,
                        const char* type, const char* domain, AvahiLookupResultFlags,
                        void* self_pointer) {
    auto* self = static_cast<AvahiService*>(self_pointer);
    switch (event) {
      case AVAHI_BROWSER_NEW:
      case AVAHI_BROWSER_REMOVE:
        self->on_found(event, interface, protocol, instance, type, domain);
        break;
      case AVAHI_BROWSER_FAILURE:
        self->report(ServiceEventKind::Failure,
                     avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        self->send_browse(BrowseNotice{});
        break;
    }
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* instance, const char*, const char*,
                         const char*, const AvahiAddress* address, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* self_pointer) {
    static_cast<AvahiService*>(self_pointer)
        ->on_resolved(interface, protocol, event, instance, address, port, txt);
  }

  const AvahiProtocol protocol_;
  channel::Sender<ServiceEvent> service_events_;
  channel::Sender<BrowseEvent> browse_events_;
  AvahiThreadedPoll* poll_ = nullptr;
  // Armed when the client lost its daemon.
  AvahiTimeout* replace_client_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  // The service type browsed for, once asked; browsing follows each client that connects.
  std::optional<TypeAndDomain> browsed_;
  AvahiServiceBrowser* browser_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  // The record to keep registered, and the one the entry group holds now.
  std::optional<ServiceRecord> wanted_;
  std::optional<ServiceRecord> committed_;
  // The instance name taken instead of the wanted one after a collision.
  std::optional<std::string> alternative_name_;
  std::map<ResolverKey, AvahiServiceResolver*> resolvers_;
  std::map<std::string, Instance> instances_;
  std::function<void()> wake_;
};

}  // namespace

Result<MdnsConnection> start_avahi(bool ipv4_only) {
  auto [service_sender, service_receiver] = channel::unbounded<ServiceEvent>();
  auto [browse_sender, browse_receiver] = channel::unbounded<BrowseEvent>();
  auto service = std::make_unique<AvahiService>(ipv4_only, std::move(service_sender),
                                                std::move(browse_sender));
  auto connected = service->connect();
  if (!connected) return fail(connected.error());
  return MdnsConnection{std::move(service), std::move(service_receiver), std::move(browse_receiver),
                        *std::move(connected)};
}

}  // namespace quillet::discovery
