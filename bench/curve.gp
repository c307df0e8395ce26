# Draws the cost curve that bench/run measured, as an SVG on standard output:
#
#   gnuplot -e "data='build/bench/curve.dat'; title='...'" bench/curve.gp > curve.svg
#
# Top row: time against size for each piece of work, one line per tool, with the baselines.
# Middle row: each tool's time divided by its baseline at the same size, with the goal dotted
# in red. Bottom row: the same ratio after the machine was left idle before each run, with the
# floor of the copy's fresh memory; a paste of a desktop peer's text against the peer's own
# paste, with its floor; and peak resident memory.
if (!exists("data")) data = 'build/bench/curve.dat'
if (!exists("title")) title = ''

set terminal svg size 1600,1200 dynamic enhanced font 'Helvetica,12' background '#ffffff'
set datafile missing 'NaN'

tools = "vorlix vorlix-x11 vorlix-wl xclip xsel wl wl-guess"
names = "'vorlix (store)' 'vorlix (X11)' 'vorlix (Wayland)' 'xclip' 'xsel' 'wl-copy -t text/plain, wl-paste -n' 'wl-copy guessing the type'"
colours = "#1f3d99 #4f8fe6 #19a3a3 #e67e22 #c0392b #27ae60 #8e44ad"
tool(i) = word(tools, i)
colour(i) = word(colours, i)
name(i) = word(names, i)

# The value of a row when it is of this state, work and tool.
pick(state, work, t, value) = (strcol(1) eq state && strcol(2) eq work && strcol(3) eq t) ? value : NaN
ratio(b) = (valid(9) && $9 > 0) ? $5 / b : NaN

set logscale x 2
set xrange [0.7:1.2e8]
set xtics ('1B' 1, '4K' 4096, '64K' 65536, '1M' 1048576, '16M' 16777216, '64M' 67108864)
set xtics rotate by -35 offset -0.5,0
set xlabel 'bytes' offset 0,0.3
set grid xtics ytics lc rgb '#dddddd'
set format y '%g'
set pointsize 0.7

set multiplot title title font ',14'
# The panels' places: three rows of four under the key.
at(row, col) = sprintf('set origin %f, %f; set size 0.25, 0.285', (col - 1) * 0.25, 0.875 - row * 0.29)
# The bottom row has five.
at3(col) = sprintf('set origin %f, %f; set size 0.2, 0.285', (col - 1) * 0.2, 0.875 - 3 * 0.29)

# The key of every panel, in a strip of its own under the title.
set origin 0, 0.88
set size 1, 0.08
unset border
unset tics
unset xlabel
unset logscale x
set xrange [0:1]
set yrange [0:1]
set key center center horizontal maxrows 2 font ',11' samplen 2 width 1
plot for [i = 1:7] 2 with linespoints lw 2 lc rgb colour(i) pt 7 title name(i), \
     2 with linespoints lw 2 dt 2 lc rgb '#000000' pt 6 title 'cat, the baseline in each title', \
     2 with lines lw 1 dt 3 lc rgb '#777777' title 'starting one process', \
     2 with lines lw 6 lc rgb '#bbbbbb' title "floor: the copy's fresh memory alone (idle panels)"
set border
set tics
set logscale x 2
set xrange [0.7:1.2e8]
set xtics ('1B' 1, '4K' 4096, '64K' 65536, '1M' 1048576, '16M' 16777216, '64M' 67108864)
set xtics rotate by -35 offset -0.5,0
set xlabel 'bytes' offset 0,0.3
set yrange [*:*]
unset key

works = "in out-null append prepend"
work_titles = "'copy in' 'copy out to /dev/null' 'append, onto a text of the size' 'prepend, onto a text of the size'"
work_title(i) = word(work_titles, i)
baseline_titles = "'cat FILE > FILE2' 'cat FILE > /dev/null' 'cat TEXT INPUT > FILE2' 'cat TEXT INPUT > FILE2'"
baseline_title(i) = word(baseline_titles, i)

# Row 1: time.
set logscale y 10
set ylabel 'ms (median)'
do for [w = 1:4] {
    eval at(1, w)
    set title work_title(w) . ': time'
    plot for [i = 1:7] data using 4:(pick('warm', word(works, w), tool(i), $5)) with linespoints lw 2 lc rgb colour(i) pt 7 title name(i), \
         data using 4:(pick('warm', word(works, w), 'cat', $5)) with linespoints lw 2 dt 2 lc rgb '#000000' pt 6 title 'cat, the baseline in each title', \
         data using 4:(pick('warm', 'start', 'start', $5)) with lines lw 1 dt 3 lc rgb '#777777' title 'starting one process'
}

# The goals: a copy in at most 1.2 times cat's copy, a copy out at most twice cat's read.
goal(w) = w == 1 ? 1.2 : 2
show_goal(w) = w <= 2 ? sprintf("set arrow 1 from graph 0, first %g to graph 1, first %g nohead dt 3 lw 2 lc rgb '#c0392b'", goal(w), goal(w)) : "unset arrow 1"

# Row 2: the ratio to the baseline.
set ylabel 'time ÷ baseline'
set yrange [0.1:*]
do for [w = 1:4] {
    eval at(2, w)
    eval show_goal(w)
    set title word("'copy in' 'copy out' 'append' 'prepend'", w) . ': ÷ ' . baseline_title(w)
    plot for [i = 1:7] data using 4:(pick('warm', word(works, w), tool(i), ratio($9))) with linespoints lw 2 lc rgb colour(i) pt 7 notitle, \
         1 with lines lw 1 dt 2 lc rgb '#000000' notitle
}

# Row 3: after an idle pause, and memory. The goals there: a copy in at most twice cat's copy, a
# copy out at most five times cat's read; the floor is what the copy's fresh memory costs alone.
idle_goal(w) = w == 1 ? 2 : 5
do for [w = 1:2] {
    eval at3(w)
    eval sprintf("set arrow 1 from graph 0, first %g to graph 1, first %g nohead dt 3 lw 2 lc rgb '#c0392b'", idle_goal(w), idle_goal(w))
    set title word("'copy in' 'copy out'", w) . ', idle: ÷ ' . baseline_title(w) font ',11'
    set label 1 'open circles: the first run' at graph 0.03, graph 0.93 font ',10'
    plot data using 4:(pick('cold', word(works, w), 'floor', ratio($9))) with lines lw 6 lc rgb '#bbbbbb' notitle, \
         for [i = 1:7] data using 4:(pick('cold', word(works, w), tool(i), ratio($9))) with linespoints lw 2 lc rgb colour(i) pt 7 notitle, \
         for [i = 1:7] data using 4:(pick('cold', word(works, w), tool(i), (valid(9) && $9 > 0) ? $8 / $9 : NaN)) with points lc rgb colour(i) pt 6 notitle, \
         1 with lines lw 1 dt 2 lc rgb '#000000' notitle
}
unset label 1
unset arrow 1
# A paste of what a desktop peer owns, after the pause, against the peer's own paste (goal: no
# slower); its floor is the peer's paste followed by a second program that makes a fetch
# object's fresh memory, which a paste through tandrel needs.
eval at3(3)
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 3 lw 2 lc rgb '#c0392b'
set title "a peer's text pasted, idle: ÷ the peer's paste" font ',11'
set key inside top left font ',10' samplen 2
plot data using 4:(pick('cold', 'paste-floor', 'xclip', ratio($9))) with lines lw 6 lc rgb '#f5cba7' title 'floor, X11', \
     data using 4:(pick('cold', 'paste-floor', 'wl', ratio($9))) with lines lw 6 lc rgb '#a9dfbf' title 'floor, Wayland', \
     data using 4:(pick('cold', 'ours-from-peer', 'vorlix-x11', ratio($9))) with linespoints lw 2 lc rgb colour(2) pt 7 title '÷ xclip -o', \
     data using 4:(pick('cold', 'ours-from-peer', 'vorlix-wl', ratio($9))) with linespoints lw 2 lc rgb colour(3) pt 7 title '÷ wl-paste -n', \
     1 with lines lw 1 dt 2 lc rgb '#000000' notitle
unset arrow 1
unset key
eval at3(4)
set title 'peak resident memory' font ',11'
set ylabel 'MiB'
set yrange [0.05:*]
set key inside top left font ',10' samplen 2
plot data using 4:(pick('memory', 'in', 'vorlix', $5)) with linespoints lw 2 lc rgb '#1f3d99' pt 7 title 'vorlix -w', \
     data using 4:(pick('memory', 'out', 'tandrel', $5)) with linespoints lw 2 lc rgb '#19a3a3' pt 7 title 'tandrel, for vorlix -r', \
     data using 4:(pick('memory', 'append', 'vorlix', $5)) with linespoints lw 2 lc rgb '#8e44ad' pt 7 title 'vorlix -a (x: the joined text)', \
     data using 4:(pick('memory', 'in', 'vorlix', 2 * $4 / 1048576)) with lines lw 1 dt 2 lc rgb '#000000' title 'twice the text'
eval at3(5)
set title 'peak memory ÷ the text, from 1 MiB' font ',11'
set ylabel 'peak ÷ text'
unset logscale y
set yrange [0:4]
unset key
plot data using 4:(pick('memory', 'in', 'vorlix', $4 >= 1048576 ? $5 * 1048576 / $4 : NaN)) with linespoints lw 2 lc rgb '#1f3d99' pt 7, \
     data using 4:(pick('memory', 'out', 'tandrel', $4 >= 1048576 ? $5 * 1048576 / $4 : NaN)) with linespoints lw 2 lc rgb '#19a3a3' pt 7, \
     data using 4:(pick('memory', 'append', 'vorlix', $4 >= 1048576 ? $5 * 1048576 / $4 : NaN)) with linespoints lw 2 lc rgb '#8e44ad' pt 7, \
     2.1 with lines lw 1 dt 2 lc rgb '#c0392b'

unset multiplot
