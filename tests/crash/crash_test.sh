#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The states a crash can leave: the tool run on fresh file systems (ext4, ext4 mounted with
# noauto_da_alloc, xfs, btrfs, ext4 without a journal; files of 1 and 6 MiB) on a disk whose every
# write and flush is recorded, and a control that saves by rename with no flush on two of them
# while another program flushes a file of its own, as anything on a running system may.
# The checker then mounts the states a crash could have left (checker.cpp tells which) and looks
# at FILE: the tool's must all hold the whole old or the whole new text with the old file's
# rights, and the new one after the tool's last flush; the control's must show states that hold
# neither, or the checker is proved blind. Then the same runs under faults of the disk (EIO on the
# k-th write or flush, once or from then on, ENOSPC on the k-th write, k counted from the run's
# start), on ext4, ext4 without a journal, xfs and btrfs with 1 MiB, and the control on two of
# them: each run's status and report are judged against the disk it left, and the control must
# be seen to leave a bad one. Everything runs in a mount namespace of its own, in a scratch
# directory.
# Usage: [LINELIMIT_CRASH_STATES=FILE] [LINELIMIT_CRASH_FAULT_SAMPLES=N|all] \
#   crash_test.sh TOOL RECORDER CHECKER
set -euo pipefail
tool=$1 recorder=$2 checker=$3
readonly skip_status=77 # ctest's SKIP_RETURN_CODE for this test
readonly width=72 owner=1234 group=5678 mode=0640

skip() {
  echo "SKIPPED: $*"
  exit "$skip_status"
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "needs root for loop devices and mounts"
[ -c /dev/fuse ] || skip "needs /dev/fuse for the recorder"
[ -c /dev/loop-control ] || skip "needs loop devices (/dev/loop-control)"
for command in losetup unshare mountpoint mkfs.ext4 e2fsck mkfs.xfs xfs_repair mkfs.btrfs btrfs; do
  command -v "$command" >/dev/null || skip "needs $command (e2fsprogs, xfsprogs, btrfs-progs)"
done
command -v strace >/dev/null || skip "needs strace for the system calls that failed under faults"
command -v timeout >/dev/null || skip "needs timeout (coreutils)"
fault_samples=${LINELIMIT_CRASH_FAULT_SAMPLES:-16}
[[ $fault_samples == all || $fault_samples =~ ^[1-9][0-9]*$ ]] ||
  fail "LINELIMIT_CRASH_FAULT_SAMPLES=$fault_samples: neither a count nor all"

# The mounts are made in a namespace of their own, which takes them down with the test however
# it ends; the loop devices are detached by the cleanup.
if [ -z "${LINELIMIT_CRASH_NAMESPACE:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make a mount namespace of its own (unshare --mount)"
  LINELIMIT_CRASH_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/linelimit-crash.XXXXXX")
mnt=$scratch/mnt fuse=$scratch/fuse
mkdir "$mnt" "$fuse"
loop='' recorder_pid='' checker_pid=''

# Takes down what a recording holds, where it holds it: the disk's mount, the loop device, the
# recorder's mount and the recorder itself.
take_down_recording() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop"; fi
  if mountpoint -q "$fuse"; then umount "$fuse" || umount -l "$fuse"; fi
  if [ -n "$recorder_pid" ]; then
    kill "$recorder_pid" 2>/dev/null
    wait "$recorder_pid"
  fi
}

cleanup() {
  set +e
  if [ -n "$checker_pid" ]; then
    kill "$checker_pid"
    wait "$checker_pid"
  fi
  # The runs under faults still going, each of which takes its own mounts down.
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null; done
  wait
  take_down_recording
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
umask 022

# Another run may take the free device found first; then the next is tried.
attach() {
  local attempt
  for ((attempt = 0; attempt < 100; ++attempt)); do
    loop=$(losetup -f --show "$@" 2>/dev/null) && return
    sleep 0.1
  done
  loop=$(losetup -f --show "$@") || fail "losetup -f --show $*"
}

detach() {
  losetup -d "$loop"
  loop=''
}

# The recorder's file system goes once the loop device lets go of disk, which it may do a moment
# after its detach where another program (such as udev's probe) still holds the device open;
# where that takes long, it is detached, and the recorder ends once the device lets go.
unmount_recorder() {
  local attempt
  for ((attempt = 0; attempt < 100; ++attempt)); do
    umount "$fuse" 2>/dev/null && return
    sleep 0.1
  done
  umount -l "$fuse"
}

mount_disk() { # OPTIONS
  if [ -n "$1" ]; then mount -o "$1" "$loop" "$mnt"; else mount "$loop" "$mnt"; fi
}

# Starts the recorder over run's after.img, failing the requests that the fault names (none where
# it is empty), and attaches its disk as the loop device, marked as mounted from now on.
start_recorder() {
  LINELIMIT_CRASH_FAULT=$1 "$recorder" "$run/after.img" "$run/log" "$fuse" &
  recorder_pid=$!
  local waited=0
  until [ -e "$fuse/disk" ]; do
    kill -0 "$recorder_pid" 2>/dev/null || fail "the recorder did not start"
    ((waited++ < 100)) || fail "the recorder's file system did not appear"
    sleep 0.1
  done
  attach --direct-io=on "$fuse/disk"
  echo mount >"$fuse/mark"
}

# Records one run of $action in the directory of FILE (d/notes.txt, holding $text, and after
# the run $new_text) on a fresh file system made by MKFS... on an image of MiB mebibytes,
# mounted with OPTIONS. CHECKS is clean where every state must pass the file system's check,
# repair where the states that fail it are also looked at repaired.
# Usage: record_run NAME LABEL TYPE MiB OPTIONS CHECKS MKFS...
record_run() {
  local name=$1 label=$2 type=$3 size=$4 options=$5 checks=$6
  shift 6
  local run=$scratch/$name
  mkdir "$run"
  truncate -s "${size}M" "$run/after.img"
  attach "$run/after.img"
  "$@" "$loop" >/dev/null || fail "$* could not make the file system"
  mount_disk "$options" || skip "the kernel mounts no $type here (mount -t $type failed)"
  mkdir "$mnt/d"
  cp "$text" "$mnt/d/notes.txt"
  chown "$owner:$group" "$mnt/d/notes.txt"
  chmod "$mode" "$mnt/d/notes.txt"
  sync -f "$mnt/d/notes.txt"
  umount "$mnt"
  detach
  cp --sparse=always "$run/after.img" "$run/pre.img"
  cp "$text" "$run/old"
  cp "$new_text" "$run/new"

  start_recorder ""
  mount_disk "$options"
  echo start >"$fuse/mark"
  local status=0
  (cd "$mnt/d" && eval "$action" </dev/null) || status=$?
  echo "exit $status" >"$fuse/mark"
  umount "$mnt"
  detach
  unmount_recorder
  wait "$recorder_pid" || fail "the recorder failed"
  recorder_pid=''
  [ "$status" -eq 0 ] || fail "$label: the run ended with status $status"
  local control=0 clean=0 repair=0
  [[ $name == control-* ]] && control=1
  [ "$checks" = clean ] && clean=1
  [ "$checks" = repair ] && repair=1
  printf '%s\n' "name=$label" "type=$type" "options=$options" "file=d/notes.txt" \
    "owner=$owner" "group=$group" "mode=$mode" "control=$control" "clean=$clean" \
    "repair=$repair" >"$run/run.conf"
}

started=$SECONDS
readonly ext4_mkfs=(mkfs.ext4 -q -F -b 4096 -E "lazy_itable_init=0,lazy_journal_init=0,nodiscard")
readonly xfs_mkfs=(mkfs.xfs -q -f -K) btrfs_mkfs=(mkfs.btrfs -q -f -K)
action="'$tool' $width notes.txt"
for mebibytes in 1 6; do
  text=$scratch/text-$mebibytes new_text=$scratch/text-$mebibytes.new
  "$checker" text $((mebibytes << 20)) "$mebibytes" >"$text"
  mkdir "$scratch/expected"
  cp "$text" "$scratch/expected/notes.txt"
  (cd "$scratch/expected" && "$tool" "$width" notes.txt </dev/null) ||
    fail "the tool failed on the text of $mebibytes MiB"
  mv "$scratch/expected/notes.txt" "$new_text"
  rmdir "$scratch/expected"
  cmp -s "$text" "$new_text" && fail "the tool left the text of $mebibytes MiB as it was"

  size="$mebibytes MiB"
  record_run "ext4-$mebibytes" "ext4, $size" ext4 64 '' clean "${ext4_mkfs[@]}"
  record_run "ext4-noauto-$mebibytes" "ext4 noauto_da_alloc, $size" ext4 64 noauto_da_alloc clean \
    "${ext4_mkfs[@]}"
  record_run "xfs-$mebibytes" "xfs, $size" xfs 320 '' clean "${xfs_mkfs[@]}"
  record_run "btrfs-$mebibytes" "btrfs nodiscard, $size" btrfs 256 nodiscard clean \
    "${btrfs_mkfs[@]}"
  record_run "ext4-nojournal-$mebibytes" "ext4 without a journal, $size" ext4 64 '' repair \
    "${ext4_mkfs[@]}" -O ^has_journal
done

# The control: a save by rename with no flush, then another program's flush of a file of its
# own, which makes the rename durable before the new text is.
control_action='tr a-z A-Z <notes.txt >tmp && mv tmp notes.txt'
readonly control_action+=' && : >../other && sync ../other'
action=$control_action
text=$scratch/text-1 new_text=$scratch/text-1.upper
tr a-z A-Z <"$text" >"$new_text"
record_run control-xfs "xfs, 1 MiB, tr and mv" xfs 320 '' clean "${xfs_mkfs[@]}"
record_run control-ext4-noauto "ext4 noauto_da_alloc, 1 MiB, tr and mv" ext4 64 noauto_da_alloc \
  clean "${ext4_mkfs[@]}"
echo "recorded in $((SECONDS - started)) s"

# The runs under faults, each in a subshell of its own with its own recorder, loop device and
# mount points, on a copy of the disk that the run BASE started from, with BASE's mount options
# and texts. The status, what the run wrote, and the system calls that failed (strace -Z) are
# kept beside its recording.
fault_cleanup() {
  set +e
  if [ -n "$run_pid" ]; then
    kill "$run_pid" 2>/dev/null
    wait "$run_pid"
  fi
  take_down_recording
}

# Usage: fault_run DIRECTORY BASE FAULT SERIES, in a subshell
fault_run() {
  run=$1
  local base=$2 fault=$3 series=$4
  mnt=$run/mnt fuse=$run/fuse loop='' recorder_pid='' checker_pid='' run_pid=''
  trap fault_cleanup EXIT
  trap 'exit 1' INT TERM
  mkdir "$run" "$mnt" "$fuse"
  local name
  for name in pre.img old new; do ln -s "$base/$name" "$run/$name"; done
  cp --sparse=always "$base/pre.img" "$run/after.img"
  local options action="'$tool' $width notes.txt"
  options=$(sed -n 's/^options=//p' "$base/run.conf")
  # Copies of one xfs are mounted at once only without the check of its identity.
  if grep -qx type=xfs "$base/run.conf"; then options=${options:+$options,}nouuid; fi
  [[ $base == */control-* ]] && action=$control_action
  start_recorder "$fault"
  mount_disk "$options" || fail "$series, k=$(cut -d, -f3 <<<"$fault"): the mount failed"
  echo start >"$fuse/mark"
  # The limit only ends a run that hangs; no verdict rests on how long one takes. The run goes in
  # the background, so that a signal to stop is taken at once.
  local status=0
  (cd "$mnt/d" && exec timeout -k 10 600 strace -f -qq -Z -o "$run/trace" bash -c "$action" \
    </dev/null >"$run/report" 2>&1) &
  run_pid=$!
  wait "$run_pid" || status=$?
  run_pid=''
  echo "exit $status" >"$fuse/mark"
  umount "$mnt"
  detach
  unmount_recorder
  wait "$recorder_pid" || fail "the recorder failed"
  recorder_pid=''
  { grep -v '^name=' "$base/run.conf"
    printf '%s\n' "name=$series, k=$(cut -d, -f3 <<<"$fault")" "fault=$fault" "series=$series" \
      "status=$status"; } >"$run/run.conf"
}

# The k tried: every k up to the count of that kind in BASE's run without faults, or where there
# are more than the samples asked for, that many spread evenly from the first to the last.
# Usage: sampled_ks COUNT
sampled_ks() {
  local count=$1 index
  if [ "$fault_samples" = all ] || ((count <= fault_samples)); then
    seq 1 "$count"
    return
  fi
  for ((index = 0; index < fault_samples; ++index)); do
    echo $((1 + index * (count - 1) / (fault_samples - 1)))
  done
}

started=$SECONDS
readonly fault_kinds=(EIO,write,once EIO,write,sticky EIO,flush,once EIO,flush,sticky
  ENOSPC,write,once)
readonly jobs_at_once=$(nproc)
fault_runs=0
for base in ext4-1 ext4-6 ext4-nojournal-1 xfs-1 btrfs-1 control-xfs control-ext4-noauto; do
  label=$(sed -n 's/^name=//p' "$scratch/$base/run.conf")
  read -r writes flushes < <("$checker" count "$scratch/$base")
  for kind in "${fault_kinds[@]}"; do
    IFS=, read -r error request persistence <<<"$kind"
    count=$writes
    [ "$request" = flush ] && count=$flushes
    for k in $(sampled_ks "$count"); do
      while (($(jobs -rp | wc -l) >= jobs_at_once)); do wait -n || true; done
      series="$label: $error on the k-th $request, $persistence (k of $count)"
      (fault_run "$scratch/fault-$base-$error-$request-$persistence-$k" "$scratch/$base" \
        "$error,$request,$k,$persistence" "$series") &
      fault_runs=$((fault_runs + 1))
    done
  done
done
wait
echo "$fault_runs runs under faults in $((SECONDS - started)) s"

# In the background, so that a signal to stop reaches the checker at once through the cleanup.
# Where LINELIMIT_CRASH_STATES names a file, every state's findings are written to it, a line each.
states=()
[ -z "${LINELIMIT_CRASH_STATES:-}" ] || states=(--states "$LINELIMIT_CRASH_STATES")
"$checker" "${states[@]}" "$scratch"/ext4-* "$scratch"/xfs-* "$scratch"/btrfs-* \
  "$scratch"/control-* "$scratch"/fault-* &
checker_pid=$!
status=0
wait "$checker_pid" || status=$?
checker_pid=''
exit "$status"
