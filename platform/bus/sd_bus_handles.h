#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace pavrel::bus {

// Owning forms of the sd-bus objects we hold.

struct BusRelease {
  // Flushed first: a call that only queued a message still reaches the bus.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusRelease>;

struct MessageRelease {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageRelease>;

// An error a call may fill in, freed with its holder.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;

  sd_bus_error* get() { return &error_; }
  const char* message() const { return error_.message; }
  int errnoValue() const { return sd_bus_error_get_errno(&error_); }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Lets an sd-bus call that hands out a new object through a pointer argument
// (sd_bus_open_system(&bus)) hand it straight to its owner: `owner` takes it once the call's
// full expression ends.
template <typename Owner>
class OutPointer {
 public:
  explicit OutPointer(Owner& owner) : owner_(owner) {}
  ~OutPointer() { owner_.reset(raw_); }
  OutPointer(const OutPointer&) = delete;
  OutPointer& operator=(const OutPointer&) = delete;
  operator typename Owner::pointer *() { return &raw_; }

 private:
  Owner& owner_;
  typename Owner::pointer raw_ = nullptr;
};

template <typename Owner>
OutPointer<Owner> outPointer(Owner& owner) {
  return OutPointer<Owner>(owner);
}

}  // namespace pavrel::bus
