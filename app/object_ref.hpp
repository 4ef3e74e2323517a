// Owning handles for GObject references and signal connections, for code on the main thread.
// Each one checks in debug builds that it is not used on a runtime thread.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

#include "runtime.hpp"

namespace velmora::app {

// A strong reference: the object lives at least as long as the handle.
template <typename T>
class ObjectRef {
public:
    ObjectRef() noexcept = default;
    ObjectRef(std::nullptr_t) noexcept {}

    // Takes over the caller's reference (from g_object_new, g_weak_ref_get, ...).
    static ObjectRef adopt(T* object) noexcept {
        ObjectRef ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own.
    static ObjectRef share(T* object) {
        if (object) {
            expect_main_thread("ObjectRef");
            g_object_ref(object);
        }
        return adopt(object);
    }

    ObjectRef(const ObjectRef& other) : object_(share(other.object_).release()) {}
    ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ObjectRef& operator=(ObjectRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ObjectRef() { reset(); }

    void reset() {
        if (T* object = std::exchange(object_, nullptr)) {
            expect_main_thread("ObjectRef");
            g_object_unref(object);
        }
    }
    // Hands the reference to the caller.
    [[nodiscard]] T* release() noexcept { return std::exchange(object_, nullptr); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// A weak reference over GWeakRef: `lock` yields a strong reference while the object lives and an
// empty one after it has been disposed. The GWeakRef sits on the heap because GLib keeps its address.
template <typename T>
class WeakRef {
public:
    WeakRef() : ref_(make(nullptr)) {}
    explicit WeakRef(T* object) : ref_(make(object)) {}
    WeakRef(const WeakRef& other) : ref_(make(other.lock().get())) {}
    WeakRef(WeakRef&&) noexcept = default;
    WeakRef& operator=(WeakRef other) noexcept {
        std::swap(ref_, other.ref_);
        return *this;
    }

    ObjectRef<T> lock() const {
        expect_main_thread("WeakRef");
        return ObjectRef<T>::adopt(static_cast<T*>(g_weak_ref_get(ref_.get())));
    }

private:
    struct Clear {
        void operator()(GWeakRef* ref) const {
            g_weak_ref_clear(ref);
            delete ref;
        }
    };

    static std::unique_ptr<GWeakRef, Clear> make(T* object) {
        expect_main_thread("WeakRef");
        auto* ref = new GWeakRef;
        g_weak_ref_init(ref, object);
        return std::unique_ptr<GWeakRef, Clear>(ref);
    }

    std::unique_ptr<GWeakRef, Clear> ref_;
};

// A signal handler that is disconnected when the handle goes, unless its instance went first.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong handler_id)
        : instance_(G_OBJECT(instance)), handler_id_(handler_id) {}
    SignalConnection(SignalConnection&& other) noexcept
        : instance_(std::move(other.instance_)), handler_id_(std::exchange(other.handler_id_, 0)) {}
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            instance_ = std::move(other.instance_);
            handler_id_ = std::exchange(other.handler_id_, 0);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (handler_id_ == 0) return;
        const gulong id = std::exchange(handler_id_, 0);
        if (auto instance = instance_.lock(); instance && g_signal_handler_is_connected(instance.get(), id)) {
            g_signal_handler_disconnect(instance.get(), id);
        }
    }
    bool connected() const { return handler_id_ != 0; }

private:
    WeakRef<GObject> instance_;
    gulong handler_id_ = 0;
};

}  // namespace velmora::app
