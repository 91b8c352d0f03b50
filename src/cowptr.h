#pragma once
// CowPtr: a copy-on-write shared pointer. Copies share one object; the owner reads through
// it freely and calls detach() before a modification, which gives it a private deep copy
// (made with T's copy constructor) when the object is shared.
//
// Thread safety: none of its own. The shared object must not be changed while it is
// shared; detach() is what makes a change safe. Whoever shares copies across threads
// guards the CowPtr values themselves.

#include <memory>

template <typename T>
class CowPtr {
public:
    CowPtr() = default;
    CowPtr(std::shared_ptr<T> sp) : m_sp(std::move(sp)) {}

    void detach() {
        if (m_sp && m_sp.use_count() != 1) m_sp = std::make_shared<T>(*m_sp);
    }

    explicit operator bool() const { return m_sp != nullptr; }

    const T &operator*() const { return *m_sp; }
    const T *operator->() const { return m_sp.get(); }
    // Requires: detach() since the last copy, when the change must not be seen by sharers.
    T &operator*() { return *m_sp; }
    T *operator->() { return m_sp.get(); }

    bool operator==(const CowPtr &other) const { return m_sp == other.m_sp; }
    bool operator!=(const CowPtr &other) const { return m_sp != other.m_sp; }

private:
    std::shared_ptr<T> m_sp;
};
