#!/bin/busybox sh
# /init of the guest test's initramfs (busybox). The host reads the serial
# console: every line it acts on starts with "KV-". The kernel's command line
# says what to do: kv.fs=ext4|xfs, and kv.marks=N (marks before the deletes
# and fstrim; the guest then keeps writing until it is killed).
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
say() { echo "KV-$*"; }
fail() { say "FAIL $*"; poweroff -f; }
arg() { sed -n "s/.*kv\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }

for m in $(cat /modules/order); do insmod /modules/$m || fail "insmod $m"; done
mode=$(arg mode)
if [ "$mode" = probe ]; then say BOOT; poweroff -f; fi
disks=$(arg disks)
[ -n "$disks" ] || disks=1
i=0
while [ $(ls /dev/vd? 2>/dev/null | wc -l) -lt $disks ]; do
    i=$((i + 1)); [ $i -gt 100 ] && fail "not $disks disks: $(ls /dev/vd? 2>/dev/null)"
    sleep 0.1
done
say BOOT $(uname -r)

fs=$(arg fs)
marks=$(arg marks)
fsck() {
    case $fs in
        ext4) e2fsck -fn $1 > /tmp/fsck.log 2>&1 ;;
        xfs) xfs_repair -n $1 > /tmp/fsck.log 2>&1 ;;
    esac
}

if [ "$mode" = check ]; then
    # Restored disks, kv.disks of them (vda, vdb, ...) in turn: mounting
    # replays its journal or log; then the files against the listing the
    # guest made, the markers, and the file system's own check once unmounted.
    i=0
    for disk in $(ls /dev/vd? | head -n $disks); do
        say DISK $i
        i=$((i + 1))
        mount -t $fs $disk /mnt || fail "mount restored $disk"
        cd /mnt
        say LISTING $(wc -l < listing) $(md5sum < listing | cut -d' ' -f1)
        bad=$(md5sum -c listing 2>/dev/null | grep -vc ': OK$')
        say FILES $(wc -l < listing) $bad
        for f in marker-*; do [ -f "$f" ] && say MARKER ${f#marker-} $(md5sum < $f | cut -d' ' -f1); done
        cd /
        umount /mnt || fail "umount $disk"
        fsck $disk
        rc=$?
        sed 's/^/KV-FSCKLOG /' /tmp/fsck.log
        say FSCK $rc
    done
    [ $i = $disks ] || fail "$i of $disks disks"
    say END
    poweroff -f
fi

case $fs in
    ext4) mkfs.ext4 -q -F /dev/vda || fail mkfs.ext4 ;;
    xfs) mkfs.xfs -q -f /dev/vda || fail mkfs.xfs ;;
    *) fail "kv.fs=$fs" ;;
esac
mount -t $fs /dev/vda /mnt || fail mount
cp -a /tree /mnt/tree || fail "cp tree"
cd /mnt
# The guest's own listing of the tree, durable before it is reported.
find tree -type f | sort | xargs md5sum > listing
sync
say TREE $(wc -l < listing) $(md5sum < listing | cut -d' ' -f1)

# Until killed: new files, overwrites and deletes; after the deletes and
# fstrim, once the host says so on the console, one long file of kv.stream
# MiB (direct writes of 128 KiB, a stretch nothing writes again). Every marker file is
# fsync'd (and its folder) before the console reports it.
mkdir -p work
n=0
trimmed=
streamed=
while :; do
    n=$((n + 1))
    if [ -z "$trimmed" ]; then
        dd if=/dev/urandom of=work/f$n bs=4k count=$((n % 32 + 1)) 2>/dev/null
        dd if=/dev/urandom of=work/f$((n / 2)) bs=1k count=3 conv=notrunc 2>/dev/null
        rm -f work/f$((n - 12))
    elif [ -z "$streamed" ] && [ -f /tmp/go ]; then
        dd if=/dev/urandom of=stream bs=128k count=$(($(arg stream) * 8)) oflag=direct conv=fsync 2>/dev/null || fail stream
        streamed=yes
        say STREAMED
    fi
    dd if=/dev/urandom of=marker-$n bs=1k count=2 2>/dev/null
    sync marker-$n .
    say MARK $n $(md5sum < marker-$n | cut -d' ' -f1)
    if [ "$n" = "$marks" ]; then
        # Deletes, then discards for what they freed.
        cp -a tree copy && sync && rm -rf copy work && sync || fail deletes
        fstrim -v /mnt || fail fstrim
        trimmed=yes
        (read -r line; : > /tmp/go) &
        say TRIMMED
    fi
done
