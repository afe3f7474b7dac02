"""The plan's chart as an SVG file, written by hand (no plotting package).

capacity_chart() draws the capacity added in each year of the plan without
the access request and with it, as two lines over the years, with the area
between them shaded: red where the request adds capacity, green where it
takes some away (capacity built earlier for the request, not needed later).
"""
from xml.sax.saxutils import escape

WIDTH, HEIGHT = 860, 440
LEFT, RIGHT, TOP, BOTTOM = 80, 190, 56, 64
WITHOUT_COLOUR = '#1f5fa8'
WITH_COLOUR = '#d9730d'
MORE_COLOUR = '#d62728'
LESS_COLOUR = '#2ca02c'


def capacity_chart(years, without, with_request, title, access_years):
    """The SVG text: `without` and `with_request` are the MW of capacity
    added in each of `years`; `access_years` (first, last) is shaded
    behind the plot."""
    if not years or not len(years) == len(without) == len(with_request):
        raise ValueError('a value for every year is needed')
    plot_width = WIDTH - LEFT - RIGHT
    plot_height = HEIGHT - TOP - BOTTOM
    top = _nice_top(max(list(without) + list(with_request) + [0.0]))
    first, last = years[0], years[-1]
    span = max(last - first, 1)

    def x(year):
        return LEFT + plot_width * (year - first) / float(span)

    def y(value):
        return TOP + plot_height * (1.0 - value / top)

    out = []
    add = out.append
    add('<?xml version="1.0" encoding="UTF-8"?>')
    add('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
        'viewBox="0 0 %d %d" font-family="sans-serif" font-size="13">'
        % (WIDTH, HEIGHT, WIDTH, HEIGHT))
    add('<title>%s</title>' % escape(title))
    add('<rect x="0" y="0" width="%d" height="%d" fill="white"/>'
        % (WIDTH, HEIGHT))
    add('<text x="%d" y="28" font-size="16" font-weight="bold">%s</text>'
        % (LEFT, escape(title)))

    # the access request's years behind everything
    a, b = max(access_years[0], first), min(access_years[1], last)
    if a <= b:
        left, right = x(a - 0.5 if a > first else a), x(b + 0.5 if b < last
                                                         else b)
        add('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="#f2f2f2"/>'
            % (left, TOP, right - left, plot_height))
        add('<text x="%.1f" y="%d" text-anchor="middle" fill="#666">access '
            'request %d-%d</text>' % ((left + right) / 2, TOP - 8,
                                      access_years[0], access_years[1]))

    # grid and axes
    for step in range(6):
        value = top * step / 5.0
        add('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>'
            % (LEFT, y(value), LEFT + plot_width, y(value)))
        add('<text x="%d" y="%.1f" text-anchor="end">%s</text>'
            % (LEFT - 8, y(value) + 4, _number(value)))
    label_every = 1 if len(years) <= 16 else 2
    for i, year in enumerate(years):
        add('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#999"/>'
            % (x(year), TOP + plot_height, x(year), TOP + plot_height + 5))
        if i % label_every == 0:
            add('<text x="%.1f" y="%d" text-anchor="middle">%d</text>'
                % (x(year), TOP + plot_height + 20, year))
    add('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>'
        % (LEFT, TOP + plot_height, LEFT + plot_width, TOP + plot_height))
    add('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>'
        % (LEFT, TOP, LEFT, TOP + plot_height))
    add('<text x="%d" y="%d" text-anchor="middle">year</text>'
        % (LEFT + plot_width / 2, HEIGHT - 18))
    add('<text transform="translate(24 %d) rotate(-90)" text-anchor="middle">'
        'capacity added (MW)</text>' % (TOP + plot_height / 2))

    # the difference, shaded between the two lines
    for sign, colour, points in _differences(years, without, with_request):
        add('<polygon points="%s" fill="%s" fill-opacity="0.35" '
            'class="%s"/>' % (' '.join('%.1f,%.1f' % (x(px), y(py))
                                       for px, py in points), colour, sign))

    for values, colour, name in ((without, WITHOUT_COLOUR, 'without'),
                                 (with_request, WITH_COLOUR, 'with')):
        add('<polyline points="%s" fill="none" stroke="%s" stroke-width="2.5" '
            'class="%s"/>' % (' '.join('%.1f,%.1f' % (x(year), y(value))
                                       for year, value in zip(years, values)),
                              colour, name))
        for year, value in zip(years, values):
            add('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>'
                % (x(year), y(value), colour))

    # legend
    lx, ly = LEFT + plot_width + 20, TOP + 10
    for i, (kind, colour, text) in enumerate((
            ('line', WITHOUT_COLOUR, 'without the request'),
            ('line', WITH_COLOUR, 'with the request'),
            ('box', MORE_COLOUR, 'added by the request'),
            ('box', LESS_COLOUR, 'saved by the request'))):
        row = ly + 24 * i
        if kind == 'line':
            add('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" '
                'stroke-width="2.5"/>' % (lx, row, lx + 22, row, colour))
        else:
            add('<rect x="%d" y="%d" width="22" height="12" fill="%s" '
                'fill-opacity="0.35"/>' % (lx, row - 6, colour))
        add('<text x="%d" y="%d">%s</text>' % (lx + 30, row + 4, escape(text)))
    add('</svg>')
    return '\n'.join(out) + '\n'


def _differences(years, without, with_request):
    """Polygons of the area between the two lines, split where they cross:
    (sign, colour, [(year, value), ...]) for each stretch where the request
    adds ('more') or saves ('less') capacity."""
    stretches = []
    current = None
    for i in range(len(years) - 1):
        x0, x1 = years[i], years[i + 1]
        d0 = with_request[i] - without[i]
        d1 = with_request[i + 1] - without[i + 1]
        pieces = [(x0, x1, i)]
        if d0 * d1 < 0:
            # the lines cross between the two years
            t = d0 / (d0 - d1)
            xc = x0 + t * (x1 - x0)
            pieces = [(x0, xc, i), (xc, x1, i)]
        for a, b, k in pieces:
            mid = _at(years, with_request, k, (a + b) / 2.0) - \
                _at(years, without, k, (a + b) / 2.0)
            if abs(mid) < 1e-9:
                current = None
                continue
            sign = 'more' if mid > 0 else 'less'
            if current is None or current[0] != sign:
                current = (sign, [])
                stretches.append(current)
            current[1].append((a, b, k))
    polygons = []
    for sign, pieces in stretches:
        xs = [pieces[0][0]] + [b for _, b, _ in pieces]
        ks = [pieces[0][2]] + [k for _, _, k in pieces]
        upper = [(px, _at(years, with_request, k, px)) for px, k in zip(xs, ks)]
        lower = [(px, _at(years, without, k, px)) for px, k in zip(xs, ks)]
        polygons.append((sign, MORE_COLOUR if sign == 'more' else LESS_COLOUR,
                         upper + lower[::-1]))
    return polygons


def _at(years, values, k, px):
    """The value of the line through points k and k + 1 at year px."""
    x0, x1 = years[k], years[k + 1]
    t = (px - x0) / float(x1 - x0)
    return values[k] + t * (values[k + 1] - values[k])


def _nice_top(value):
    """A round number at or above `value` for the top of the axis."""
    if value <= 0:
        return 1.0
    step = 1.0
    while step * 10 < value:
        step *= 10
    for multiple in (1, 2, 2.5, 3, 4, 5, 6, 8, 10):
        if step * multiple >= value:
            return step * multiple
    return step * 10


def _number(value):
    return '%d' % value if value == int(value) else '%.1f' % value
