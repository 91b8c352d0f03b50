#include "clientcommands.h"

#include <strings.h>

#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"

namespace {

void clientIdCommand(client *c) { addReplyLongLong(c, c->id); }

struct clientSubcommand {
    const char *name;
    // Argument counts allowed, CLIENT and the subcommand included; maxArgs -1: no limit.
    int minArgs;
    int maxArgs;
    void (*proc)(client *c);
};

const clientSubcommand kClientSubcommands[] = {
    {"id", 2, 2, clientIdCommand},
};

}  // namespace

void clientCommand(client *c) {
    const sds name = szFromObj(c->argv[1]);
    for (const clientSubcommand &sub : kClientSubcommands) {
        if (strcasecmp(sub.name, name) != 0) continue;
        if (c->argc < sub.minArgs || (sub.maxArgs >= 0 && c->argc > sub.maxArgs)) break;
        sub.proc(c);
        return;
    }
    addReplySubcommandSyntaxError(c);
}
