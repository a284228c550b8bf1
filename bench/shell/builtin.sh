# Builtin workload: arithmetic loops, parameter expansions, functions,
# case and command substitution.
i=0 s=0 r=0
twice() { r=$(( $1 * 2 )); }
echoed() { echo "$1"; }
while [ $i -lt 20000 ]; do
    i=$((i + 1))
    s=$((s + i % 7))
    v="item-$i.txt"
    b=${v%.txt}
    n=${b#item-}
    case $v in
    *5.txt) s=$((s + 1)) ;;
    item-1*) twice "$n" ;;
    *) ;;
    esac
done
j=0
while [ $j -lt 300 ]; do
    x=$(echoed "$j")
    j=$((j + 1))
done
echo "$s $r $x"
