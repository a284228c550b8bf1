# The test builtin in a loop condition, with arithmetic in the body.
i=0 s=0
while test $i -lt 300000; do
    s=$((s + i % 7))
    i=$((i + 1))
done
echo "$s"
