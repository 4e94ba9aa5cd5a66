#!/bin/sh
# The init of a guest made by .ci/lib/guest.sh: what udev, an initramfs and
# the maintainer scripts would have done (mounts, /dev links, the loader's
# cache, the kernel's modules for ss and for the 9p share), then /out/run.sh
# from the host. Its own lines start with "guest:"; the guest powers off
# after it through sysrq, since nothing here has poweroff.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /run /out /tmp
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
chmod 1777 /tmp
# bash's <(...) needs /dev/fd.
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
exec </dev/console >/dev/console 2>&1
echo "guest: init at $(cut -d' ' -f1 /proc/uptime) s of uptime"
ldconfig
depmod
for module in virtio_pci inet_diag tcp_diag udp_diag 9pnet_virtio 9p; do
  modprobe -q "$module" 2>/dev/null || echo "guest: no module $module"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 out /out || echo "guest: no /out"
ip link set lo up
echo guest >/proc/sys/kernel/hostname
echo "guest: $(uname -m), kernel $(uname -r), $(nproc) CPUs, $(awk '/MemTotal/ {print $2}' /proc/meminfo) kB"
if [ -f /out/run.sh ]; then
  start=$(cut -d. -f1 /proc/uptime)
  sh /out/run.sh
  echo "guest: run.sh status $? after $(($(cut -d. -f1 /proc/uptime) - start)) s"
fi
sync
echo "guest: done at $(cut -d' ' -f1 /proc/uptime) s of uptime"
echo o >/proc/sysrq-trigger
sleep 60
