"""The plan's chart as an SVG file, written by hand (no plotting package).

capacity_chart() draws the capacity added in each year of the plan, without
the access request and with it, as a pair of bars for every year (capacity
is added in a year, not between years), and below them, on an axis of its
own, the difference the request makes in each year: a red bar up where it
adds capacity, a green bar down where it saves some (capacity built earlier
for the request, not needed later). A difference of 50 MW beside 3,000 MW
added is as plain as the largest difference. The request's years are shaded
in both, year by year; the totals and a caption go below.

queue_chart() draws a queue of access requests screened against one plan:
each request's cost over the plan (the capacity it adds, and its weighted
lumps, each on a plot of its own) against its size, the costliest named.
"""
from xml.sax.saxutils import escape

WIDTH = 900
LEFT, RIGHT, TOP = 84, 200, 60
UPPER, GAP, LOWER = 250, 56, 150        # the two plots' heights, between
FOOT = 132                              # the year labels, totals, caption
LINE = 20                               # a line of them, below the years
HEIGHT = TOP + UPPER + GAP + LOWER + FOOT
WITHOUT_COLOUR = '#1f5fa8'
WITH_COLOUR = '#d9730d'
MORE_COLOUR = '#d62728'
LESS_COLOUR = '#2ca02c'
SHADE = '#ececec'


def capacity_chart(years, without, with_request, title, access_years,
                   caption='', totals=''):
    """The SVG text: `without` and `with_request` are the MW of capacity
    added in each of `years` (consecutive); `access_years` (first, last)
    are shaded behind the plots; `totals` and `caption` (each a line of
    text, or a list of them) go below them, the chart as much taller as
    they take more than three lines."""
    if not years or not len(years) == len(without) == len(with_request):
        raise ValueError('a value for every year is needed')
    totals, caption = _lines(totals), _lines(caption)
    height = HEIGHT + LINE * max(0, len(totals) + len(caption) - 3)
    plot_width = WIDTH - LEFT - RIGHT
    slot = plot_width / float(len(years))
    first = years[0]
    differences = [b - a for a, b in zip(without, with_request)]
    top = _nice_top(max(list(without) + list(with_request) + [0.0]))
    # room above and below the largest difference for its label
    reach = _nice_top(1.15 * max([abs(d) for d in differences] + [0.0]))
    upper_top = TOP
    lower_top = TOP + UPPER + GAP
    lower_zero = lower_top + LOWER / 2.0

    def x(year):
        """The left edge of a year's slot."""
        return LEFT + slot * (year - first)

    def y(value):
        return upper_top + UPPER * (1.0 - value / top)

    def dy(value):
        return lower_zero - (LOWER / 2.0) * value / reach

    out = []
    add = out.append
    add('<?xml version="1.0" encoding="UTF-8"?>')
    add('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
        'viewBox="0 0 %d %d" font-family="sans-serif" font-size="13">'
        % (WIDTH, height, WIDTH, height))
    add('<title>%s</title>' % escape(title))
    add('<rect x="0" y="0" width="%d" height="%d" fill="white"/>'
        % (WIDTH, height))
    add('<text x="%d" y="26" font-size="16" font-weight="bold">%s</text>'
        % (LEFT - 60, escape(title)))

    # the access request's years behind everything, a slot each
    a, b = max(access_years[0], first), min(access_years[1], years[-1])
    if a <= b:
        for band_top, height in ((upper_top, UPPER), (lower_top, LOWER)):
            add('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" '
                'class="access"/>' % (x(a), band_top, x(b + 1) - x(a),
                                      height, SHADE))
        add('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">access '
            'request %d-%d</text>' % ((x(a) + x(b + 1)) / 2, upper_top - 8,
                                      access_years[0], access_years[1]))

    # the upper plot: capacity added, its grid and axis
    for step in range(6):
        value = top * step / 5.0
        add('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#d4d4d4"/>'
            % (LEFT, y(value), LEFT + plot_width, y(value)))
        add('<text x="%d" y="%.1f" text-anchor="end">%s</text>'
            % (LEFT - 8, y(value) + 4, _number(value)))
    add('<text transform="translate(22 %d) rotate(-90)" text-anchor="middle">'
        'capacity added (MW)</text>' % (upper_top + UPPER / 2))
    bar = slot * 0.36
    for year, a_value, b_value in zip(years, without, with_request):
        for value, colour, name, offset in (
                (a_value, WITHOUT_COLOUR, 'without', slot * 0.12),
                (b_value, WITH_COLOUR, 'with', slot * 0.52)):
            add('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" '
                'fill="%s" class="%s"><title>%d %s the request: %s MW'
                '</title></rect>'
                % (x(year) + offset, y(value), bar, y(0) - y(value), colour,
                   name, year, name, _number(value)))
    add('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>'
        % (LEFT, upper_top + UPPER, LEFT + plot_width, upper_top + UPPER))
    add('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>'
        % (LEFT, upper_top, LEFT, upper_top + UPPER))

    # the lower plot: the difference, on its own axis about 0
    add('<text x="%d" y="%d" font-weight="bold">the request\'s difference '
        '(with less without), MW: its own scale</text>'
        % (LEFT, lower_top - 10))
    for step in (-2, -1, 0, 1, 2):
        value = reach * step / 2.0
        add('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s"/>'
            % (LEFT, dy(value), LEFT + plot_width, dy(value),
               'black' if step == 0 else '#d4d4d4'))
        add('<text x="%d" y="%.1f" text-anchor="end">%s</text>'
            % (LEFT - 8, dy(value) + 4, _signed_number(value)))
    add('<text transform="translate(22 %d) rotate(-90)" text-anchor="middle">'
        'difference (MW)</text>' % (lower_top + LOWER / 2))
    wide = slot * 0.6
    for year, value in zip(years, differences):
        if abs(value) < 1e-9:
            continue
        colour, sign = (MORE_COLOUR, 'more') if value > 0 else \
            (LESS_COLOUR, 'less')
        add('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s" '
            'class="difference %s"><title>%d: %s MW</title></rect>'
            % (x(year) + slot * 0.2, min(dy(value), lower_zero), wide,
               abs(dy(value) - lower_zero), colour, sign, year,
               _signed_number(value)))
        add('<text x="%.1f" y="%.1f" text-anchor="middle" font-size="11" '
            'fill="%s">%s</text>'
            % (x(year) + slot / 2, dy(value) - 4 if value > 0 else
               dy(value) + 13, colour, _signed_number(value)))
    add('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>'
        % (LEFT, lower_top, LEFT, lower_top + LOWER))

    # the years, under each slot of both plots
    label_every = 1 if len(years) <= 20 else 2
    for i, year in enumerate(years):
        if i % label_every == 0:
            for base in (upper_top + UPPER, lower_top + LOWER):
                add('<text x="%.1f" y="%d" text-anchor="middle" '
                    'font-size="12">%d</text>'
                    % (x(year) + slot / 2, base + 16, year))

    # the totals and the caption
    foot = lower_top + LOWER + 44
    for i, text in enumerate(totals):
        add('<text x="%d" y="%d" class="totals"%s>%s</text>'
            % (LEFT - 60, foot + LINE * i,
               ' font-weight="bold"' if i == len(totals) - 1 else '',
               escape(text)))
    for i, text in enumerate(caption):
        add('<text x="%d" y="%d" class="caption" fill="#333" '
            'font-style="italic">%s</text>'
            % (LEFT - 60, foot + LINE * (len(totals) + i) + 4, escape(text)))

    # legend
    lx, ly = LEFT + plot_width + 20, upper_top + 10
    for i, (colour, text) in enumerate((
            (WITHOUT_COLOUR, 'without the request'),
            (WITH_COLOUR, 'with the request'),
            (MORE_COLOUR, 'added by the request'),
            (LESS_COLOUR, 'saved by the request'),
            (SHADE, 'the request\'s years'))):
        row = ly + 24 * i + (30 if i >= 2 else 0)
        add('<rect x="%d" y="%d" width="16" height="12" fill="%s"%s/>'
            % (lx, row - 6, colour,
               ' stroke="#999"' if colour == SHADE else ''))
        add('<text x="%d" y="%d">%s</text>' % (lx + 24, row + 4, escape(text)))
    add('</svg>')
    return '\n'.join(out) + '\n'


def _lines(text):
    """A line of text, or a list of them, as a list."""
    if isinstance(text, (list, tuple)):
        return list(text)
    return [text] if text else []


QUEUE_UPPER, QUEUE_GAP, QUEUE_LOWER = 230, 60, 230
QUEUE_HEIGHT = TOP + QUEUE_UPPER + QUEUE_GAP + QUEUE_LOWER + 90
POINT_COLOUR = '#1f5fa8'


def queue_chart(points, named, title, caption=''):
    """The SVG text: `points` are (MW requested, MW added, weighted lumps)
    of each request; `named` (id, MW requested, MW added, weighted lumps)
    the requests labelled by their ids, the costliest."""
    plot_width = WIDTH - LEFT - RIGHT
    sizes = [p[0] for p in points] or [0.0]
    right = _nice_top(max(max(sizes), 0.0))
    left = -_nice_top(-min(sizes)) if min(sizes) < 0 else 0.0

    def x(value):
        return LEFT + plot_width * (value - left) / (right - left)

    plots = []
    for n, (name, plot_top, height) in enumerate((
            ('capacity added (MW)', TOP, QUEUE_UPPER),
            ('weighted lumps', TOP + QUEUE_UPPER + QUEUE_GAP, QUEUE_LOWER))):
        values = [p[1 + n] for p in points] or [0.0]
        high = _nice_top(max(max(values), 0.0))
        low = -_nice_top(-min(values)) if min(values) < 0 else 0.0
        plots.append((name, plot_top, height, low, high))

    out = []
    add = out.append
    add('<?xml version="1.0" encoding="UTF-8"?>')
    add('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
        'viewBox="0 0 %d %d" font-family="sans-serif" font-size="13">'
        % (WIDTH, QUEUE_HEIGHT, WIDTH, QUEUE_HEIGHT))
    add('<title>%s</title>' % escape(title))
    add('<rect x="0" y="0" width="%d" height="%d" fill="white"/>'
        % (WIDTH, QUEUE_HEIGHT))
    add('<text x="%d" y="26" font-size="16" font-weight="bold">%s</text>'
        % (LEFT - 60, escape(title)))
    for n, (name, plot_top, height, low, high) in enumerate(plots):
        def y(value, plot_top=plot_top, height=height, low=low, high=high):
            return plot_top + height * (high - value) / (high - low)
        for step in range(6):
            value = low + (high - low) * step / 5.0
            add('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s"/>'
                % (LEFT, y(value), LEFT + plot_width, y(value),
                   'black' if value == 0 else '#d4d4d4'))
            add('<text x="%d" y="%.1f" text-anchor="end">%s</text>'
                % (LEFT - 8, y(value) + 4, _number(value)))
        add('<text transform="translate(22 %d) rotate(-90)" '
            'text-anchor="middle">%s</text>' % (plot_top + height / 2, name))
        add('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>'
            % (LEFT, plot_top, LEFT, plot_top + height))
        for step in range(6):
            value = left + (right - left) * step / 5.0
            add('<text x="%.1f" y="%d" text-anchor="middle" font-size="12">'
                '%s</text>' % (x(value), plot_top + height + 16,
                               _number(value)))
        for point in points:
            add('<circle cx="%.1f" cy="%.1f" r="3.5" fill="%s" '
                'fill-opacity="0.6" class="request"/>'
                % (x(point[0]), y(point[1 + n]), POINT_COLOUR))
        for entry in named:
            add('<circle cx="%.1f" cy="%.1f" r="5" fill="none" stroke="%s" '
                'class="costliest"/>' % (x(entry[1]), y(entry[2 + n]),
                                         MORE_COLOUR))
            add('<text x="%.1f" y="%.1f" fill="%s" font-size="12">%s</text>'
                % (x(entry[1]) + 8, y(entry[2 + n]) - 6, MORE_COLOUR,
                   escape('%s' % entry[0])))
    foot = TOP + QUEUE_UPPER + QUEUE_GAP + QUEUE_LOWER
    add('<text x="%d" y="%d" text-anchor="middle">the request\'s size (MW)'
        '</text>' % (LEFT + plot_width / 2, foot + 40))
    if caption:
        add('<text x="%d" y="%d" class="caption" fill="#333" '
            'font-style="italic">%s</text>' % (LEFT - 60, foot + 70,
                                               escape(caption)))
    lx, ly = LEFT + plot_width + 20, TOP + 10
    add('<circle cx="%d" cy="%d" r="4" fill="%s"/>' % (lx + 8, ly,
                                                       POINT_COLOUR))
    add('<text x="%d" y="%d">a request</text>' % (lx + 24, ly + 4))
    add('<circle cx="%d" cy="%d" r="5" fill="none" stroke="%s"/>'
        % (lx + 8, ly + 24, MORE_COLOUR))
    add('<text x="%d" y="%d">the costliest</text>' % (lx + 24, ly + 28))
    add('</svg>')
    return '\n'.join(out) + '\n'


def _nice_top(value):
    """A round number at or above `value` for the end of an axis."""
    if value <= 0:
        return 1.0
    step = 1.0
    while step * 10 < value:
        step *= 10
    while step > value:
        step /= 10
    for multiple in (1, 2, 2.5, 3, 4, 5, 6, 8, 10):
        if step * multiple >= value:
            return step * multiple
    return step * 10


def _number(value):
    return '%d' % value if value == int(value) else '%.1f' % value


def _signed_number(value):
    text = _number(value)
    return '+' + text if value > 0 else text
