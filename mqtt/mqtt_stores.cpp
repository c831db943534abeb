/*
 * Two owning stores of heap-allocated entries kept in vectors of unique_ptr, so a pointer handed
 * out stays valid until its entry is removed or the store is cleared. The packet store keeps
 * FHeld, a count of entries per identifier, in step with FList: every path that adds, replaces,
 * copies or drops an entry updates it. The message store keeps FBytes, the summed topic and
 * payload sizes, in the same way. Deletion by identifier goes through Remove, so that bookkeeping
 * lives in one place.
 */
#include "mqtt/mqtt_stores.hpp"

#include <algorithm>
#include <utility>

namespace marquo {
namespace {

template <class T> using TEntries = std::vector<std::unique_ptr<T>>;

// Out-of-range indexes give nullptr rather than throwing.
template <class T> T *ItemAt(const TEntries<T> &aList, std::size_t anIndex) {
  return anIndex < aList.size() ? aList[anIndex].get() : nullptr;
}

template <class T> T *FirstWithId(const TEntries<T> &aList, std::uint16_t anID) {
  const auto it = std::find_if(aList.begin(), aList.end(),
                               [anID](const std::unique_ptr<T> &e) { return e->ID == anID; });
  return it == aList.end() ? nullptr : it->get();
}

template <class T> T *LastWithId(const TEntries<T> &aList, std::uint16_t anID) {
  const auto it = std::find_if(aList.rbegin(), aList.rend(),
                               [anID](const std::unique_ptr<T> &e) { return e->ID == anID; });
  return it == aList.rend() ? nullptr : it->get();
}

// Matches by address, not by ID, so of two entries that share an identifier only the given one
// goes.
template <class T> std::unique_ptr<T> TakeOut(TEntries<T> &aList, const T *anEntry) {
  const auto it = std::find_if(aList.begin(), aList.end(), [anEntry](const std::unique_ptr<T> &e) {
    return e.get() == anEntry;
  });
  if (it == aList.end())
    return nullptr;
  // Ownership is moved out before erase, which would otherwise destroy the entry.
  std::unique_ptr<T> taken = std::move(*it);
  aList.erase(it);
  return taken;
}

} // namespace

TMQTTPacket *TMQTTPacketStore::GetItem(std::size_t anIndex) const { return ItemAt(FList, anIndex); }

TMQTTPacket &TMQTTPacketStore::AddPacket(std::uint16_t anID, TMemoryStream &aMsg,
                                         std::uint32_t aRetry, std::uint32_t aCount) {
  auto packet = std::make_unique<TMQTTPacket>();
  packet->ID = anID;
  packet->Counter = aCount;
  packet->Retries = static_cast<std::int32_t>(aRetry);
  // Rewinds so every byte is copied whatever the caller's position; aMsg is left at its end.
  aMsg.Seek(0);
  packet->Msg.Write(aMsg.Read(aMsg.Remaining()));
  FList.push_back(std::move(packet));
  // Duplicate identifiers are counted: two entries with ID 5 give FHeld[5] == 2, and HoldsID(5)
  // stays true until both are gone.
  ++FHeld[anID];
  return *FList.back();
}

void TMQTTPacketStore::DelPacket(std::uint16_t anID) {
  // Goes through Remove so FHeld is decremented; the taken entry is freed when the temporary
  // unique_ptr dies.
  if (const TMQTTPacket *last = LastWithId(FList, anID))
    Remove(last);
}

TMQTTPacket *TMQTTPacketStore::GetPacket(std::uint16_t anID) const {
  return FirstWithId(FList, anID);
}

std::unique_ptr<TMQTTPacket> TMQTTPacketStore::Remove(const TMQTTPacket *aPacket) {
  std::unique_ptr<TMQTTPacket> taken = TakeOut(FList, aPacket);
  if (taken) {
    // The key is erased at zero so that HoldsID, which only tests presence, turns false.
    if (const auto it = FHeld.find(taken->ID); it != FHeld.end() && --it->second == 0)
      FHeld.erase(it);
  }
  return taken;
}

TMQTTMessage *TMQTTMessageStore::GetItem(std::size_t anIndex) const {
  return ItemAt(FList, anIndex);
}

TMQTTMessage &TMQTTMessageStore::AddMsg(std::uint16_t anID, std::string_view aTopic,
                                        std::string_view aMessage, TMQTTQOSType aQos,
                                        std::uint32_t aRetry, std::uint32_t aCount,
                                        bool aRetained) {
  auto message = std::make_unique<TMQTTMessage>();
  message->ID = anID;
  message->Topic = aTopic;
  message->Message = aMessage;
  message->Qos = aQos;
  message->Retries = static_cast<std::int32_t>(aRetry);
  message->Counter = aCount;
  message->Retained = aRetained;
  // Sizes are of the copied strings, so FBytes matches what the entry holds.
  FBytes += aTopic.size() + aMessage.size();
  FList.push_back(std::move(message));
  return *FList.back();
}

void TMQTTMessageStore::DelMsg(std::uint16_t anID) {
  if (const TMQTTMessage *last = LastWithId(FList, anID))
    Remove(last);
}

TMQTTMessage *TMQTTMessageStore::GetMsg(std::uint16_t anID) const {
  return FirstWithId(FList, anID);
}

std::unique_ptr<TMQTTMessage> TMQTTMessageStore::Remove(const TMQTTMessage *aMsg) {
  std::unique_ptr<TMQTTMessage> taken = TakeOut(FList, aMsg);
  // Undoes exactly what AddMsg, SetItem or Assign added for this entry.
  if (taken)
    FBytes -= taken->Topic.size() + taken->Message.size();
  return taken;
}

std::unique_ptr<TMQTTPacket> TMQTTPacketStore::SetItem(std::size_t anIndex,
                                                       std::unique_ptr<TMQTTPacket> aPacket) {
  // A rejected call hands the packet back untouched; a null packet is refused so replaced->ID
  // below is never read from an empty slot.
  if (anIndex >= FList.size() || !aPacket)
    return aPacket;
  const std::uint16_t newID = aPacket->ID;
  std::unique_ptr<TMQTTPacket> replaced = std::exchange(FList[anIndex], std::move(aPacket));
  // Old ID is released before the new one is counted; with equal IDs the count goes 1, 0 (erased),
  // 1.
  if (const auto it = FHeld.find(replaced->ID); it != FHeld.end() && --it->second == 0)
    FHeld.erase(it);
  ++FHeld[newID];
  return replaced;
}

void TMQTTPacketStore::Assign(const TMQTTPacketStore &From) {
  // Without this, Clear would empty From before it is copied.
  if (&From == this)
    return;
  Clear();
  for (const auto &entry : From.FList) {
    // The copy constructor duplicates the Msg bytes, so the two stores share nothing.
    auto copy = std::make_unique<TMQTTPacket>(*entry);
    ++FHeld[copy->ID];
    FList.push_back(std::move(copy));
  }
}

std::unique_ptr<TMQTTMessage> TMQTTMessageStore::SetItem(std::size_t anIndex,
                                                         std::unique_ptr<TMQTTMessage> aMsg) {
  if (anIndex >= FList.size() || !aMsg)
    return aMsg;
  // The net change is new minus old: replacing a 10-byte entry with a 4-byte one lowers FBytes by
  // 6.
  FBytes += aMsg->Topic.size() + aMsg->Message.size();
  std::unique_ptr<TMQTTMessage> replaced = std::exchange(FList[anIndex], std::move(aMsg));
  FBytes -= replaced->Topic.size() + replaced->Message.size();
  return replaced;
}

void TMQTTMessageStore::Assign(const TMQTTMessageStore &From) {
  if (&From == this)
    return;
  // Clear resets FBytes to 0, so the loop rebuilds the total from From's entries alone.
  Clear();
  for (const auto &entry : From.FList) {
    FBytes += entry->Topic.size() + entry->Message.size();
    FList.push_back(std::make_unique<TMQTTMessage>(*entry));
  }
}

} // namespace marquo
