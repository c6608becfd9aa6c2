#pragma once

#include <glib-object.h>

#include <utility>

namespace quillet::gtk {

/// One strong reference to a GObject, released on destruction.
template <class T>
class Owned {
 public:
  Owned() = default;
  /// Takes over a full reference that the caller already holds.
  static Owned adopt(T* object) { return Owned(object); }
  /// Takes a new reference, sinking a floating one (a freshly made widget).
  static Owned ref_sink(T* object) {
    if (object != nullptr) g_object_ref_sink(G_OBJECT(object));
    return Owned(object);
  }
  Owned(const Owned& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(G_OBJECT(object_));
  }
  Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Owned& operator=(Owned other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Owned() {
    if (object_ != nullptr) g_object_unref(G_OBJECT(object_));
  }

  [[nodiscard]] T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  /// Drops the reference now.
  void reset() { Owned().swap_with(*this); }

 private:
  explicit Owned(T* object) : object_(object) {}
  void swap_with(Owned& other) noexcept { std::swap(object_, other.object_); }
  T* object_ = nullptr;
};

/// A weak reference: reads as null once the object is finalized.
template <class T>
class Weak {
 public:
  Weak() { g_weak_ref_init(&ref_, nullptr); }
  explicit Weak(T* object) { g_weak_ref_init(&ref_, object); }
  Weak(const Weak& other) : Weak(other.lock().get()) {}
  Weak& operator=(const Weak& other) {
    g_weak_ref_set(&ref_, other.lock().get());
    return *this;
  }
  ~Weak() { g_weak_ref_clear(&ref_); }

  /// A strong reference while the object lives, else an empty one.
  [[nodiscard]] Owned<T> lock() const {
    return Owned<T>::adopt(static_cast<T*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref_))));
  }

 private:
  GWeakRef ref_;
};

/// A signal handler connection, disconnected on destruction while the object still lives.
class Connection {
 public:
  Connection() = default;
  Connection(gpointer instance, gulong id) : instance_(G_OBJECT(instance)), id_(id) {}
  Connection(Connection&& other) noexcept
      : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
  Connection& operator=(Connection&& other) noexcept {
    disconnect();
    instance_ = std::move(other.instance_);
    id_ = std::exchange(other.id_, 0);
    return *this;
  }
  ~Connection() { disconnect(); }

  /// Disconnects now; later calls do nothing.
  void disconnect() {
    if (id_ == 0) return;
    if (Owned<GObject> object = instance_.lock()) g_signal_handler_disconnect(object.get(), id_);
    id_ = 0;
  }

 private:
  Weak<GObject> instance_;
  gulong id_ = 0;
};

}  // namespace quillet::gtk
