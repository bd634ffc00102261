#include "platform/interrupt_notice.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/platform.h"

namespace korval::platform {
namespace {

// Enough for every transfer the run may have in flight, and the self-update's.
constexpr size_t kSlots = 32;
constexpr size_t kMaxPath = 32768 * 3;  // the longest Windows path in UTF-8

struct Slot {
  std::atomic<bool> in_use{false};
  // Cleared while `path` is rewritten: a handler running meanwhile skips the slot.
  std::atomic<bool> named{false};
  char path[kMaxPath] = {};
};

std::array<Slot, kSlots> g_slots;
std::mutex g_slots_mutex;  // arming and disarming; never taken by a handler
size_t g_armed = 0;

void Name(Slot& slot, const std::string& path) {
  slot.named.store(false);
  // A path too long for the slot keeps the slot armed without a name.
  if (path.empty() || path.size() >= kMaxPath) return;
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  slot.named.store(true);
}

}  // namespace

NoticeSlot ArmInterruptNotice(const std::string& path) {
  std::lock_guard lock(g_slots_mutex);
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.in_use.load()) continue;
    Name(slot, path);
    slot.in_use.store(true);
    if (g_armed++ == 0) notice::InstallHandler();
    return static_cast<NoticeSlot>(i);
  }
  return kNoNotice;  // every slot taken: the notice names the others
}

void SetInterruptNotice(NoticeSlot slot, const std::string& path) {
  if (slot < 0 || static_cast<size_t>(slot) >= kSlots) return;
  Name(g_slots[static_cast<size_t>(slot)], path);
}

void DisarmInterruptNotice(NoticeSlot slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= kSlots) return;
  std::lock_guard lock(g_slots_mutex);
  Slot& slot_ref = g_slots[static_cast<size_t>(slot)];
  if (!slot_ref.in_use.load()) return;
  slot_ref.named.store(false);
  slot_ref.in_use.store(false);
  if (--g_armed == 0) notice::RemoveHandler();
}

bool notice::AnyArmed() {
  return std::any_of(g_slots.begin(), g_slots.end(),
                     [](const Slot& slot) { return slot.in_use.load(); });
}

void notice::Write(Writer write, void* context) {
  const auto put = [&](std::string_view text) { write(context, text.data(), text.size()); };
  put("\n");
  bool named_any = false;
  for (Slot& slot : g_slots) {
    if (!slot.in_use.load() || !slot.named.load()) continue;
    put("> *** INTERRUPTED: kept unfinished ");
    put(std::string_view(slot.path, strnlen(slot.path, kMaxPath)));
    put(" to resume on the next run ***\n");
    named_any = true;
  }
  if (!named_any) put("> *** INTERRUPTED ***\n");
}

}  // namespace korval::platform
