#include "tools/quorvin/serve/publish.h"

#include <cstdio>

#include "tools/quorvin/scpi/commands.h"

#if defined(QUORVIN_HAVE_AVAHI)
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#endif

namespace tool::serve {

namespace {

void SayNothingPublished(const std::string& why) {
  std::fprintf(stderr, "quorvin serve: discovery: publishes nothing: %s\n", why.c_str());
}

}  // namespace

std::vector<std::string> InstrumentTxt(const scpi::Identity& identity) {
  return {"txtvers=1", "Manufacturer=" + std::string(scpi::kManufacturer), "Model=" + identity.model,
          "SerialNumber=" + identity.serial, "FirmwareVersion=" + identity.build};
}

#if defined(QUORVIN_HAVE_AVAHI)

struct Publisher::State {
  std::string name;
  std::vector<std::string> txt;
  std::vector<Announcement> announcements;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;  // set once avahi_client_new returns; callbacks get their own
  AvahiEntryGroup* group = nullptr;
  bool said = false;  // a failure was told

  void Fail(const std::string& why) {
    if (said) return;
    said = true;
    SayNothingPublished(why);
  }

  // Adds every announcement under `name` and commits them; on a name taken, retries with the next one.
  void Add(AvahiClient* avahi) {
    if (group == nullptr) group = avahi_entry_group_new(avahi, &State::GroupChanged, this);
    if (group == nullptr) return Fail(avahi_strerror(avahi_client_errno(avahi)));
    if (!avahi_entry_group_is_empty(group)) return;
    for (const Announcement& announcement : announcements) {
      AvahiStringList* records = nullptr;
      for (const std::string& text : txt) records = avahi_string_list_add(records, text.c_str());
      for (const std::string& text : announcement.extra_txt)
        records = avahi_string_list_add(records, text.c_str());
      AvahiIfIndex interface = AVAHI_IF_UNSPEC;
      AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
      if (!announcement.address.is_unspecified()) {
        interface = InterfaceOf(announcement.address);
        protocol = announcement.address.is_v4() ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
      }
      const int error = avahi_entry_group_add_service_strlst(
          group, interface, protocol, static_cast<AvahiPublishFlags>(0), name.c_str(),
          announcement.type.c_str(), nullptr, nullptr, static_cast<uint16_t>(announcement.port), records);
      avahi_string_list_free(records);
      if (error == AVAHI_ERR_COLLISION) return Rename(avahi);
      if (error < 0)
        return Fail(std::string("cannot announce ") + announcement.type + ": " + avahi_strerror(error));
    }
    const int error = avahi_entry_group_commit(group);
    if (error < 0) Fail(avahi_strerror(error));
  }

  void Rename(AvahiClient* avahi) {
    char* next = avahi_alternative_service_name(name.c_str());
    name = next;
    avahi_free(next);
    avahi_entry_group_reset(group);
    Add(avahi);
  }

  // The index of the interface that holds `address`; any interface when none does.
  static AvahiIfIndex InterfaceOf(const boost::asio::ip::address& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return AVAHI_IF_UNSPEC;
    AvahiIfIndex found = AVAHI_IF_UNSPEC;
    for (const ifaddrs* entry = list; entry != nullptr && found == AVAHI_IF_UNSPEC; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr) continue;
      if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (std::memcmp(&in->sin_addr, address.to_v4().to_bytes().data(), 4) == 0)
          found = static_cast<AvahiIfIndex>(if_nametoindex(entry->ifa_name));
      } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        if (std::memcmp(&in->sin6_addr, address.to_v6().to_bytes().data(), 16) == 0)
          found = static_cast<AvahiIfIndex>(if_nametoindex(entry->ifa_name));
      }
    }
    freeifaddrs(list);
    return found == 0 ? AVAHI_IF_UNSPEC : found;
  }

  static void ClientChanged(AvahiClient* avahi, AvahiClientState client_state, void* data) {
    auto* state = static_cast<State*>(data);
    switch (client_state) {
      case AVAHI_CLIENT_S_RUNNING:
        return state->Add(avahi);
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host's own name is being (re)settled: announce again once it is.
        if (state->group != nullptr) avahi_entry_group_reset(state->group);
        return;
      case AVAHI_CLIENT_FAILURE:
        return state->Fail(std::string("Avahi failed: ") + avahi_strerror(avahi_client_errno(avahi)));
      case AVAHI_CLIENT_CONNECTING:
        return;
    }
  }

  static void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void* data) {
    auto* state = static_cast<State*>(data);
    state->group = group;
    if (group_state == AVAHI_ENTRY_GROUP_COLLISION) return state->Rename(avahi_entry_group_get_client(group));
    if (group_state == AVAHI_ENTRY_GROUP_FAILURE)
      state->Fail(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
};

Publisher::Publisher(const scpi::Identity& identity, std::vector<Announcement> announcements)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  for (Announcement& announcement : announcements)
    if (!announcement.address.is_loopback()) state.announcements.push_back(std::move(announcement));
  if (state.announcements.empty()) return;  // loopback only: nobody else could come
  state.name = std::string(scpi::kManufacturer) + " " + identity.model + " " + identity.serial;
  state.txt = InstrumentTxt(identity);
  state.poll = avahi_threaded_poll_new();
  if (state.poll == nullptr) {
    state.Fail("Avahi cannot start");
    return;
  }
  int error = 0;
  // The first state change comes before avahi_client_new returns, on this thread.
  state.client = avahi_client_new(avahi_threaded_poll_get(state.poll), static_cast<AvahiClientFlags>(0),
                                  &State::ClientChanged, &state, &error);
  if (state.client == nullptr) {
    state.Fail(std::string("no Avahi daemon answers (") + avahi_strerror(error) + ")");
    return;
  }
  avahi_threaded_poll_start(state.poll);
}

Publisher::~Publisher() {
  if (state_->poll != nullptr) avahi_threaded_poll_stop(state_->poll);
  if (state_->client != nullptr) avahi_client_free(state_->client);  // takes its entry group with it
  if (state_->poll != nullptr) avahi_threaded_poll_free(state_->poll);
}

#else

struct Publisher::State {};

Publisher::Publisher(const scpi::Identity&, std::vector<Announcement> announcements) {
#if defined(_WIN32)
  const char* why = "mDNS announcements are for Linux (through Avahi)";
#else
  const char* why = "this build has no Avahi (libavahi-client-dev)";
#endif
  for (const Announcement& announcement : announcements) {
    if (!announcement.address.is_loopback()) {
      SayNothingPublished(why);
      return;
    }
  }
}

Publisher::~Publisher() = default;

#endif

}  // namespace tool::serve
