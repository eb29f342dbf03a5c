// Calls the operand renderer a record slot names.
#include "decoder/decoder_internal.h"

namespace morvanto {

// Maps each renderer enumerator to the member of the same name. Renderers that fetch bytes advance
// the stream, so slots have to be rendered in the order the operands appear.
void Disassembler::render(OperandRenderer renderer, Instruction& insn) {
    using R = OperandRenderer;
    // The switch has no default branch, so any enumerator without a case prints nothing.
    switch (renderer) {
    case R::AL: AL(insn); break;
    case R::CL: CL(insn); break;
    case R::AX: AX(insn); break;
    case R::DX: DX(insn); break;
    case R::EAX: EAX(insn); break;
    case R::RAX: RAX(insn); break;
    case R::RCX: RCX(insn); break;
    case R::ES: ES(insn); break;
    case R::CS: CS(insn); break;
    case R::SS: SS(insn); break;
    case R::DS: DS(insn); break;
    case R::FS: FS(insn); break;
    case R::GS: GS(insn); break;
    case R::Zb: Zb(insn); break;
    case R::Zw: Zw(insn); break;
    case R::Zd: Zd(insn); break;
    case R::Gb: Gb(insn); break;
    case R::Gw: Gw(insn); break;
    case R::Gd: Gd(insn); break;
    case R::Gy: Gy(insn); break;
    case R::By: By(insn); break;
    case R::Rd: Rd(insn); break;
    case R::Ry: Ry(insn); break;
    case R::Sw: Sw(insn); break;
    case R::Cd: Cd(insn); break;
    case R::Dd: Dd(insn); break;
    case R::Eb: Eb(insn); break;
    case R::Ew: Ew(insn); break;
    case R::Ed: Ed(insn); break;
    case R::Eq: Eq(insn); break;
    case R::Ey: Ey(insn); break;
    case R::RdMb: RdMb(insn); break;
    case R::RdMw: RdMw(insn); break;
    case R::M: M(insn); break;
    case R::Mb: Mb(insn); break;
    case R::Mw: Mw(insn); break;
    case R::Md: Md(insn); break;
    case R::Mq: Mq(insn); break;
    case R::Mt: Mt(insn); break;
    case R::I1: I1(insn); break;
    // From here on, the immediate, branch, far pointer and offset cases read the stream.
    case R::Ib: Ib(insn); break;
    case R::Iw: Iw(insn); break;
    case R::Id: Id(insn); break;
    case R::sIbw: sIbw(insn); break;
    case R::sIbd: sIbd(insn); break;
    case R::IwIb: IwIb(insn); break;
    case R::Jb: Jb(insn); break;
    case R::Jw: Jw(insn); break;
    case R::Jd: Jd(insn); break;
    case R::Ap16: Ap16(insn); break;
    case R::Ap32: Ap32(insn); break;
    case R::Ob: Ob(insn); break;
    case R::Ow: Ow(insn); break;
    case R::Od: Od(insn); break;
    case R::Xb: Xb(insn); break;
    case R::Xw: Xw(insn); break;
    case R::Xd: Xd(insn); break;
    case R::Yb: Yb(insn); break;
    case R::Yw: Yw(insn); break;
    case R::Yd: Yd(insn); break;
    case R::DSrDIq: DSrDIq(insn); break;
    case R::DSrDIx: DSrDIx(insn); break;
    // The x87 and vector cases follow. Lx reads an immediate byte, and the memory forms go through
    // memoryRenderer.
    case R::ST0: ST0(insn); break;
    case R::STi: STi(insn); break;
    case R::Pq: Pq(insn); break;
    case R::Nq: Nq(insn); break;
    case R::Vx: Vx(insn); break;
    case R::Ux: Ux(insn); break;
    case R::Hx: Hx(insn); break;
    case R::Lx: Lx(insn); break;
    case R::Qd: Qd(insn); break;
    case R::Qq: Qq(insn); break;
    case R::Wx: Wx(insn); break;
    case R::Wb: Wb(insn); break;
    case R::Ww: Ww(insn); break;
    case R::Wd: Wd(insn); break;
    case R::Wq: Wq(insn); break;
    case R::Mx: Mx(insn); break;
    case R::VSIBx: VSIBx(insn); break;
    // None marks an empty slot and Count is only a bound. Neither prints nor reads anything.
    case R::None:
    case R::Count:
        break;
    }
}

}  // namespace morvanto
