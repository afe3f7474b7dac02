import math
import operator
import data

def calc_xcount(lumpiness, security_adjust, lines, oldxcap, xcap, oldflows, flows):
    """
    Calculates the count of augmentations in any given year.
    """
    settings = data.get_settings()
    wacc = settings['global_parameters']['wacc']
    xcount = {}
    for line in lines:
        line_id = (line.from_node_id, line.to_node_id, line.ckt)
        if xcap[line_id] == oldxcap[line_id]:
            xcount[line_id] = 0
        else:
            # true division, where Python 2 divided two ints to the floor
            num_lumps = operator.truediv(xcap[line_id] - oldxcap[line_id], lumpiness[line_id])
            increase = oldxcap[line_id] - abs(oldflows.get(line_id, 0)) - security_adjust[line_id]
            flow_diff = abs(flows.get(line_id, 0) - oldflows.get(line_id, 0))
            if flow_diff < 1e-06:
                lump_cost = 1
            else:
                lump_cost = 1 - operator.truediv(wacc * increase, flow_diff)

            xcount[line_id] = num_lumps * lump_cost
    return xcount

def calc_xcap(lumpiness, security_adjust, lines, flows, oldxcap):

    xcap = {}

    settings = data.get_settings()
    use_st_rating = settings['global_parameters']['limit_offset']

    oldxcap_get = oldxcap.get
    flows_get = flows.get

    for line in lines:
        line_id = (line.from_node_id, line.to_node_id, line.ckt)

        last_cap = oldxcap_get(line_id)
        if last_cap is None:
            if use_st_rating:
                # a line without capacity starts from its rating times dupe
                rating = float(line.st_rating)
            else:
                rating = float(line.cts_rating)
            last_cap = rating * float(line.dupe)

        sec_adj = security_adjust[line_id]
        current_flows = abs(flows_get(line_id, 0)) + sec_adj
        if last_cap >= current_flows:
            # the capacity covers the flow: keep it as it is
            xcap[line_id] = last_cap
        else:
            lump = lumpiness[line_id]
            overflow = current_flows - last_cap
            increase = lump * math.ceil(operator.truediv(overflow, lump))

            xcap[line_id] = last_cap + increase

    return xcap

def get_adjusted_flows(b, base_flows, settings, year, target_node, access_amount, bf):
    """
    Adjusted flows are equal to the base flows + the amount resulting from
    flows injected at the access node.
    """

    too_early = year < settings['access_request']['first_year']
    too_late = year > settings['access_request']['last_year']
    if too_early or too_late:
        return base_flows

    # inside the access request's years: inject the amount at the access
    # node (bf numbers nodes from 0) and add the base flows key by key
    unit_flows = bf(b, target_node - 1, access_amount)

    total = {}
    for key, value in unit_flows.items():
        total[key] = unit_flows.get(key, 0) + base_flows.get(key, 0)
    return total
