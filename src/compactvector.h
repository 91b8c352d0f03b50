#pragma once
// compactvector: a vector with a 32-bit count and capacity and a linear growth step, for
// the many small per-bucket vectors of the expiry index, where a std::vector's three
// pointers and doubling would cost more than the elements. With MEMMOVE_SAFE the elements
// are relocated as raw bytes (memmove, realloc); the element type must then survive being
// moved in memory without its constructors, which holds for types that own heap memory
// through plain pointers. Storage comes from the allocator wrapper.
//
// Thread safety: none; the owner guards it (the expiry index shares one behind CowPtr and
// copies it before a change).
//
// Invariants: m_celem <= m_max; m_data is null exactly when m_max is 0; the storage is
// released when the last element is erased.

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "corehooks.h"
#include "zmalloc.h"

template <typename T, bool MEMMOVE_SAFE = false>
class compactvector {
public:
    typedef T *iterator;
    typedef const T *const_iterator;

    compactvector() noexcept = default;
    ~compactvector() { clear(); }

    // A copy keeps the source's capacity.
    compactvector(const compactvector &other) {
        if (other.m_max == 0) return;
        m_data = static_cast<T *>(zmalloc(static_cast<size_t>(other.m_max) * sizeof(T)));
        m_max = other.m_max;
        for (; m_celem < other.m_celem; ++m_celem) new (m_data + m_celem) T(other.m_data[m_celem]);
    }
    compactvector(compactvector &&other) noexcept : m_data(other.m_data), m_celem(other.m_celem), m_max(other.m_max) {
        other.m_data = nullptr;
        other.m_celem = 0;
        other.m_max = 0;
    }
    compactvector &operator=(compactvector other) noexcept {
        std::swap(m_data, other.m_data);
        std::swap(m_celem, other.m_celem);
        std::swap(m_max, other.m_max);
        return *this;
    }

    iterator begin() { return m_data; }
    iterator end() { return m_data + m_celem; }
    const_iterator begin() const { return m_data; }
    const_iterator end() const { return m_data + m_celem; }

    // Requires: val is not an element of this vector (growth may move the elements).
    iterator insert(iterator where, const T &val) {
        serverAssert(&val < m_data || &val >= m_data + m_celem);
        T *p = openGap(where);
        new (p) T(val);
        ++m_celem;
        return p;
    }
    iterator insert(iterator where, T &&val) {
        serverAssert(&val < m_data || &val >= m_data + m_celem);
        T *p = openGap(where);
        new (p) T(std::move(val));
        ++m_celem;
        return p;
    }

    // Returns the position of the element that followed the erased one.
    iterator erase(iterator where) {
        serverAssert(where >= m_data);
        const size_t idx = static_cast<size_t>(where - m_data);
        serverAssert(idx < m_celem);
        if constexpr (MEMMOVE_SAFE) {
            where->~T();
            memmove(static_cast<void *>(where), static_cast<const void *>(where + 1), (m_celem - idx - 1) * sizeof(T));
        } else {
            for (T *p = where; p + 1 < end(); ++p) *p = std::move(*(p + 1));
            m_data[m_celem - 1].~T();
        }
        --m_celem;
        if (m_celem == 0) freeStorage();
        return m_data + idx;
    }

    T &operator[](size_t idx) {
        serverAssert(idx < m_celem);
        return m_data[idx];
    }
    const T &operator[](size_t idx) const {
        serverAssert(idx < m_celem);
        return m_data[idx];
    }

    T &back() {
        serverAssert(m_celem > 0);
        return m_data[m_celem - 1];
    }

    void shrink_to_fit() {
        if (m_celem == m_max) return;
        if (m_celem == 0) {
            freeStorage();
            return;
        }
        reallocate(m_celem);
    }

    size_t bytes_used() const { return sizeof(*this) + static_cast<size_t>(m_max) * sizeof(T); }

    void clear() {
        for (uint32_t i = 0; i < m_celem; ++i) m_data[i].~T();
        m_celem = 0;
        freeStorage();
    }

    bool empty() const { return m_celem == 0; }
    size_t size() const { return m_celem; }
    T *data() { return m_data; }
    const T *data() const { return m_data; }

private:
    // Makes room for one element at `where` and returns its (possibly moved) address; the
    // slot holds no object.
    T *openGap(iterator where) {
        serverAssert(where >= m_data);
        const size_t idx = static_cast<size_t>(where - m_data);
        // Past the end would leave unconstructed slots counted as elements.
        serverAssert(idx <= m_celem);
        if (m_celem == m_max) reallocate(m_max < 2 ? 2 : m_max + 4);
        serverAssert(idx < m_max);
        if constexpr (MEMMOVE_SAFE) {
            memmove(static_cast<void *>(m_data + idx + 1), static_cast<const void *>(m_data + idx),
                    (m_celem - idx) * sizeof(T));
        } else if (idx < m_celem) {
            new (m_data + m_celem) T(std::move(m_data[m_celem - 1]));
            for (T *p = m_data + m_celem - 1; p > m_data + idx; --p) *p = std::move(*(p - 1));
            m_data[idx].~T();
        }
        return m_data + idx;
    }

    // Moves the elements to storage for at least cmax of them and takes whatever slack the
    // allocator gives. Requires: cmax >= m_celem.
    void reallocate(uint32_t cmax) {
        serverAssert(cmax >= m_celem);
        size_t usable = 0;
        if constexpr (MEMMOVE_SAFE) {
            m_data = static_cast<T *>(zrealloc_usable(m_data, static_cast<size_t>(cmax) * sizeof(T), &usable));
        } else {
            T *pnew = static_cast<T *>(zmalloc_usable(static_cast<size_t>(cmax) * sizeof(T), &usable));
            for (uint32_t i = 0; i < m_celem; ++i) {
                new (pnew + i) T(std::move(m_data[i]));
                m_data[i].~T();
            }
            if (m_data != nullptr) zfree(m_data);
            m_data = pnew;
        }
        m_max = static_cast<uint32_t>(usable / sizeof(T));
    }

    void freeStorage() {
        if (m_data != nullptr) zfree(m_data);
        m_data = nullptr;
        m_max = 0;
    }

    T *m_data = nullptr;
    uint32_t m_celem = 0;
    uint32_t m_max = 0;
};
