// Uses the exporter's shared API (and is built as C++20). The load fails unless a module named
// "exporter" (any case) is loaded; apiuser.add <a> <b> replies the exporter's sum.
#include "quarvmodule.h"

namespace {

using AddFunc = long long (*)(long long, long long);
AddFunc add = nullptr;

int AddCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long a = 0, b = 0;
    if (argc != 3 || QuarvModule_StringToLongLong(argv[1], &a) != QUARVMODULE_OK ||
        QuarvModule_StringToLongLong(argv[2], &b) != QUARVMODULE_OK)
        return QuarvModule_WrongArity(ctx);
    return QuarvModule_ReplyWithLongLong(ctx, add(a, b));
}

}  // namespace

extern "C" int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **, int) {
    if (QuarvModule_Init(ctx, "apiuser", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (!QuarvModule_IsModuleNameBusy("EXPORTER")) return QUARVMODULE_ERR;
    // Twice: the relation is recorded once.
    add = reinterpret_cast<AddFunc>(QuarvModule_GetSharedAPI(ctx, "exporter.add"));
    add = reinterpret_cast<AddFunc>(QuarvModule_GetSharedAPI(ctx, "exporter.add"));
    if (add == nullptr || QuarvModule_GetSharedAPI(ctx, "exporter.nothing") != nullptr) return QUARVMODULE_ERR;
    return QuarvModule_CreateCommand(ctx, "apiuser.add", AddCommand, "readonly fast", 0, 0, 0);
}
