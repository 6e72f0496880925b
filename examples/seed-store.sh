#!/usr/bin/env bash
# Builds a demo named-object store: a quarantine area, an archive area, a footer stamp and a
# virus notification template. Running it again updates the same records instead of adding
# copies, so it is safe on an existing store.
#
#   examples/seed-store.sh [FILTERACTION] [STORE]
#
# FILTERACTION: the filteraction binary (default: the one on PATH);
# STORE: the store file (default: var/filteraction.db).
set -euo pipefail

bin=${1:-filteraction}
store=${2:-var/filteraction.db}

if ! command -v "$bin" >/dev/null 2>&1; then
  echo "seed-store: cannot run '$bin' (give the filteraction binary as the first argument)" >&2
  exit 2
fi

admin() { "$bin" admin --store "$store" "$@"; }

# The id of the record of KIND named NAME, or nothing.
find_id() {
  [ -e "$store" ] || return 0  # listing never creates a store: a new one has no records yet
  admin list "$1" | awk -F '\t' -v name="$2" '$2 == name { print $1; exit }'
}

# Adds the record, or updates the one of that name.
put() {
  local kind=$1 name=$2
  shift 2
  local id
  id=$(find_id "$kind" "$name")
  if [ -n "$id" ]; then
    admin update "$id" "$@" >/dev/null
  else
    id=$(admin add "$kind" --name "$name" "$@")
  fi
  echo "$kind $id $name"
}

put quarantine "Default quarantine" --aging-days 14
put archive "Compliance archive" --aging-days 365
put stamp "Footer" --placement 2 --signed-tnef 1 \
  --text $'This message was scanned by FilterAction on %HOSTNAME%.\nReport suspicious mail to postmaster@localhost.'
put notify "Virus alert" \
  --sender postmaster@localhost \
  --recipients 'security@localhost' \
  --subject 'Virus %VIRUSNAME% found in mail from %SENDER%' \
  --body $'A message from %SENDER% to %RCPTS% held the virus %VIRUSNAME%.\nIt was quarantined as %QUARANTINE_PATH%.\nSubject: %SUBJECT%' \
  --snmp-text 'Virus %VIRUSNAME% from %SENDER%' \
  --notify-sender --send-snmp=false --attach=false
