// Test helper: a compact text form of a reply, for comparing whole trees at once.
#ifndef HIQUARV_TEST_REPLY_REPR_H
#define HIQUARV_TEST_REPLY_REPR_H

#include <string>

#include "hiquarv.h"

// Turns a reply tree into one string by recursion: a type prefix, then the bytes, the number or
// the children in brackets, so an array of "a" and 1 gives *[$a,:1]. A null reply, at the top or
// as a child, gives (null), and map keys and values follow one another in one flat list.
inline std::string replyRepr(const quarvReply *r) {
    if (r == nullptr) return "(null)";
    auto bytes = [&] { return std::string(r->str, r->len); };
    auto children = [&](const char *tag) {
        std::string s = std::string(tag) + "[";
        for (size_t i = 0; i < r->elements; i++) s += (i ? "," : "") + replyRepr(r->element[i]);
        return s + "]";
    };
    switch (r->type) {
    case QUARV_REPLY_STRING: return "$" + bytes();
    case QUARV_REPLY_STATUS: return "+" + bytes();
    case QUARV_REPLY_ERROR: return "-" + bytes();
    case QUARV_REPLY_INTEGER: return ":" + std::to_string(r->integer);
    case QUARV_REPLY_NIL: return "nil";
    case QUARV_REPLY_BOOL: return r->integer ? "#t" : "#f";
    // Shown as the text kept in str, so no number formatting gets into the comparison.
    case QUARV_REPLY_DOUBLE: return "," + std::string(r->str);
    case QUARV_REPLY_VERB: return "=" + std::string(r->vtype) + ":" + bytes();
    case QUARV_REPLY_ARRAY: return children("*");
    case QUARV_REPLY_MAP: return children("%");
    case QUARV_REPLY_SET: return children("~");
    case QUARV_REPLY_PUSH: return children(">");
    }
    return "?" + std::to_string(r->type);
}

#endif
