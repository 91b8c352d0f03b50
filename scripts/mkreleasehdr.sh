#!/usr/bin/env bash
# Writes the build identity header: source revision, count of modified files, build tag.
# The file is rewritten only when the revision or the count changed.
set -u
out=$1
sha=$( (git rev-parse --short=8 HEAD 2>/dev/null || echo 00000000) | head -c 8)
[ ${#sha} -eq 8 ] || sha=00000000
dirty=$( (git diff --no-ext-diff HEAD --name-only 2>/dev/null || true) | wc -l | tr -d ' ')
[ -n "$dirty" ] || dirty=0
tag="$(uname -n)-$(date +%s)"
mkdir -p "$(dirname "$out")"
if [ -f "$out" ] && grep -q "QUARV_GIT_SHA1 \"$sha\"" "$out" && grep -q "QUARV_GIT_DIRTY \"$dirty\"" "$out"; then
    exit 0
fi
cat > "$out.tmp" <<HDR
#define QUARV_GIT_SHA1 "$sha"
#define QUARV_GIT_DIRTY "$dirty"
#define QUARV_BUILD_ID "$tag"
HDR
mv "$out.tmp" "$out"
