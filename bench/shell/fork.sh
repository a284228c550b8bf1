# Fork-heavy loop running small programs: echo | cut, basename, expr, wc.
i=0
while [ $i -lt 200 ]; do
    x=$(echo a:b:c | cut -d: -f2)
    y=$(basename /usr/lib/libx.so .so)
    z=$(expr $i + 1)
    w=$(echo hello | wc -c)
    i=$((i + 1))
done
echo "$x $y $z $w"
